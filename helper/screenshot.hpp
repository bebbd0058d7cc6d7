// The mode "shot": the X display's root window read in-process, written as a PNG file and printed
// as one line of base64 text. The file is created new (never reused or followed through a link), so a
// failed capture can never hand back an older image: at the caller's path, where it stays, or without
// one in a private folder that is removed once the line is printed.
#pragma once

#include <string>
#include <vector>

namespace helper {

// A rectangle of the screen in root-window pixels.
struct Region {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// "x,y,w,h" in decimal, the size at least 1 each; nothing for any other text.
bool parse_region(const std::string& text, Region& out);

// A size in whole pixels, at least 1; false for any other text.
bool parse_fit(const std::string& text, int& out);

// True when the display named by DISPLAY opens and its root window can be read.
bool screen_readable();

// Runs "shot". `path` is where the PNG goes (a new file, or "shot.png" in it when it names a folder);
// without one a private folder is made for it. The covered regions (the caller's own windows) are
// filled with a neutral grey before anything is written, so none of their pixels leave the process.
// With `fit` above 0 the picture is scaled down, keeping its proportions, so that its longer side is at
// most that many pixels. Returns the exit status: 0 when the line was printed, 1 when no new image was
// written.
int run_screenshot(const char* path, const std::vector<Region>& covered = {}, int fit = 0);

}
