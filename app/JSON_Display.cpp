#include "app/JSON_Display.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>

namespace {

// The stage a spinner's label stands for.
std::string _spinner_stage(const char *label)
{
    if (!label)
        return "wait";
    if (strcmp(label, "Downloading") == 0)
        return "download";
    if (strcmp(label, "Verifying Update") == 0)
        return "verify";
    return label;
}

} // namespace

void JSON_Display::_progress_line(double fraction) const
{
    nlohmann::ordered_json line = {{"stage", nullptr}, {"block", nullptr}, {"blocks", nullptr}, {"fraction", nullptr}};
    if (!stage.empty())
        line["stage"] = stage;
    if (block != 0) {
        line["block"] = block;
        line["blocks"] = blocks;
    }
    if (fraction >= 0.0)
        line["fraction"] = fraction;
    printf("%s\n", line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    fflush(stdout);
}

void JSON_Display::display_progress(bool)
{
}

void JSON_Display::update_progress(double fraction, const char *)
{
    // As the bar does: out-of-range or undefined fractions are an empty or a full bar.
    if (!(fraction >= 0.0))
        fraction = 0.0;
    else if (fraction > 1.0)
        fraction = 1.0;
    _progress_line(fraction);
}

void JSON_Display::update_spinner(bool active, const char *label)
{
    // A spinner turns every 100 ms; its start is the one line worth writing.
    if (active && !spinning) {
        stage = _spinner_stage(label);
        block = blocks = 0;
        _progress_line(-1.0);
    } else if (!active && spinning) {
        // What follows a spinner is a stage of its own.
        stage.clear();
        block = blocks = 0;
    }
    spinning = active;
}

void JSON_Display::info_message(const char *text)
{
    fprintf(stderr, "%s\n", text);
    // Every flow that moves blocks announces each one, loader and firmware
    // alike, with this line; it starts the block's progress at 0.
    char kind[16];
    unsigned number = 0;
    unsigned count = 0;
    if (sscanf(text, "Transferring %15s block %u of %u", kind, &number, &count) == 3 && number != 0) {
        stage = kind;
        block = number;
        blocks = count;
        _progress_line(0.0);
    }
}

void JSON_Display::error_message(const char *text)
{
    fprintf(stderr, "%s\n", text);
}
