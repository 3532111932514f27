// A device record as discovery fills it, for the tests of the forms results
// are printed in: module 02, router A0, version 2.12.4, build 99528558.
#pragma once

#include "updater/Updater.h"

inline DeviceInfo Device(uint32_t type, uint32_t serial, uint32_t model)
{
    DeviceInfo info;
    info.spec.type = type;
    info.spec.serialNumber = serial;
    info.spec.modelNumber = model;
    info.spec.moduleAddress = 0x2;
    info.spec.routerAddress = 0xA0;
    info.major = 2;
    info.minor = 12;
    info.patch = 4;
    info.build = 99528558;
    return info;
}
