// The display of --json: every message, info and error alike, goes to
// standard error, so that standard output carries JSON alone; progress is
// one JSON line per step on standard output instead of a bar or spinner,
// whether or not standard output is a terminal:
//   {"stage":"firmware","block":2,"blocks":3,"fraction":0.5}
// Blocks are numbered from 1; block, blocks and fraction are null where a
// stage has none (a download or the wait for a restart), the stage where a
// bar is drawn that no flow announced.
#pragma once

#include "updater/UpdaterDisplayInterface.h"

#include <string>

class JSON_Display : public UpdaterDisplayInterface
{
public:
    void display_progress(bool active) override;
    void update_progress(double fraction, const char *label) override;
    void update_spinner(bool active, const char *label) override;
    void info_message(const char *text) override;
    void error_message(const char *text) override;

private:
    // One progress line; a negative fraction is written as null.
    void _progress_line(double fraction) const;

    // The stage and block the flows announced last ("Transferring firmware
    // block 2 of 3, ...") or the spinner turning; empty when unknown, block 0
    // when the stage has no blocks.
    std::string stage;
    unsigned block = 0;
    unsigned blocks = 0;
    bool spinning = false;
};
