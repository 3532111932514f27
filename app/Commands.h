// The commands of one run, carried out on the Updater in their fixed order:
// fingerprint, download, then one of discover, update or recover, server
// build list, local build list, token.
#pragma once

#include "app/Parameters.h"

class JsonResults;
class Updater;
class UpdaterDisplayInterface;

// Runs what params asks for and returns the program's exit status. With
// json, the results go into it instead of being printed as lists.
int _run_commands(Updater &updater, Parameters &params, UpdaterDisplayInterface &display, JsonResults *json);
