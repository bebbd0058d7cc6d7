// lumenfold-audio: the application's capture helper. One mode argument selects the job: live capture
// ("mix", the default, "mic", "system"), the permission line ("perm", "permcheck") or a screenshot
// ("shot", with an optional path for the image file, then the regions to cover and a size to fit in). Standard output carries only the mode's result;
// diagnostics go to standard error as "[helper] " lines.
#include "capture.hpp"
#include "log.hpp"
#include "permissions.hpp"
#include "screenshot.hpp"

#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv)
{
    // Only the first argument after the program path selects the mode, compared exactly.
    const std::string_view mode = argc < 2 ? std::string_view("mix") : std::string_view(argv[1]);

    if (mode == "perm" || mode == "permcheck")
        return helper::run_permission_report();
    if (mode == "shot") {
        // After the path, the regions to cover ("x,y,w,h" each) and the size to fit in ("fit:N").
        std::vector<helper::Region> covered;
        int fit = 0;
        for (int i = 3; i < argc; ++i) {
            if (std::string_view(argv[i]).starts_with("fit:")) {
                if (!helper::parse_fit(argv[i] + 4, fit)) {
                    helper::log(std::string("screenshot failed: not a size to fit in (fit:pixels): ") + argv[i]);
                    return 1;
                }
                continue;
            }
            helper::Region r;
            if (!helper::parse_region(argv[i], r)) {
                helper::log(std::string("screenshot failed: not a region (x,y,width,height): ") + argv[i]);
                return 1;
            }
            covered.push_back(r);
        }
        return helper::run_screenshot(argc >= 3 ? argv[2] : nullptr, covered, fit);
    }
    if (mode == "mix")
        helper::run_capture(helper::Mode::Mix);
    if (mode == "mic")
        helper::run_capture(helper::Mode::Mic);
    if (mode == "system")
        helper::run_capture(helper::Mode::System);

    helper::write_usage();
    return 2;
}
