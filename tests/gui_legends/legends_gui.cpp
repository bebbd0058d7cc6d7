// The legend import through the application inside the test process, on a real X display (a private
// Xvfb unless DISPLAY is set): the application starts in this process as main() starts it (configuration, data folder, the
// command table, the setup hook that builds the card with its page) against the fake relay on 127.0.0.1.
// The test opens the settings panel, presses the page's own "choose" button, answers the real GTK file
// chooser (Escape from the keyboard, folders opened by a typed path and by a double-click, rows and its
// own buttons clicked with the pointer), and reads the legend row back from the page. "Use this folder"
// must import the folder shown, not the sub-folder GTK highlights in it, unless the user clicked that
// one. The folder's text files must reach the relay, nothing behind its links or in skipped folders.
// Then the pointer's part: the button clicked, the chooser cancelled or answered by a click on its own
// button, and the pointer put back on the card the way xdotool moves it, after the pointer tick has
// stopped looking often: the card must take the pointer and the next click. A hard deadline ends a stuck run.
#include "harness.hpp"
#include "../gui_shell/page_driver.hpp"

#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "overlays/overlays.hpp"
#include "platform/platform.hpp"
#include "relay/fake_relay.hpp"
#include "shell/gtk/gtk_shell.hpp"

#include <functional>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include <gtk/gtk.h>

// Last: Xlib's macros (None, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

namespace {

using namespace e2e;
namespace fs = std::filesystem;

constexpr auto k_run_limit = std::chrono::seconds(260);
constexpr char k_chooser_title[] = "Choose a file or folder";
// Under a window manager (--window-manager) the chooser must get the keyboard by itself.
bool g_window_manager = false;
constexpr char k_summary[] = "- Led the billing migration";

// A program's standard output (empty on any failure).
std::string output_of(std::vector<std::string> const& argv) { return capture(argv).text; }

std::string first_line(std::string const& text) { return text.substr(0, text.find('\n')); }

// The summary request's words naming its source: "Files from <folder> follow".
std::string source_named(std::string const& body)
{
    auto const from = body.find("Files from ");
    auto const to = body.find(" follow", from);
    return from == std::string::npos || to == std::string::npos ? body : body.substr(from, to + 7 - from);
}

void write_file(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The chooser, once it is on screen and holds the keyboard. Under a window manager it must have taken
// it by itself. Without one nobody gives a new window the focus: xdotool sets it, which X refuses until the window is mapped, so the search asks for
// visible windows only and the focus is read back before any key is typed.
std::optional<std::string> chooser_with_focus(std::function<void()> const& press_again)
{
    std::string dialog;
    auto shown = [&] { return !(dialog = first_line(output_of({ "xdotool", "search", "--onlyvisible", "--name", k_chooser_title }))).empty(); };
    // On a loaded machine a click has once come to nothing: the page ignores a second click while a
    // pick is pending, so pressing again is safe and only counts when the first was lost.
    bool appeared = false;
    for (int press = 0; press < 3 && !appeared; ++press) {
        if (press > 0) {
            std::cerr << "legends gui: no chooser yet; pressing the button again\n";
            press_again();
        }
        appeared = eventually(shown, 30s);
    }
    if (!appeared) {
        fail("the file chooser appears");
        return std::nullopt;
    }
    bool focused = eventually([&] {
        if (!g_window_manager)
            run_program({ "xdotool", "windowfocus", "--sync", dialog }, 2s);
        return first_line(output_of({ "xdotool", "getwindowfocus" })) == dialog;
    }, 20s);
    if (!check(focused, "the file chooser takes the keyboard focus"))
        return std::nullopt;
    return dialog;
}

bool chooser_gone(std::chrono::milliseconds limit = 20s)
{
    return eventually([] { return output_of({ "xdotool", "search", "--onlyvisible", "--name", k_chooser_title }).empty(); }, limit);
}

class Run {
public:
    Run(shell::Shell& app, state::SharedState state, fake_relay::FakeRelay& relay, Mailbox& box, fs::path temp)
        : m_app(app)
        , m_state(std::move(state))
        , m_relay(relay)
        , m_box(box)
        , m_driver(app, box)
        , m_temp(std::move(temp))
    {
    }

    void go()
    {
        fs::path project = m_temp / "project";
        write_file(project / "notes.md", "Led the billing migration to Postgres.\n");
        write_file(project / "src" / "main.py", "print('orders')\n");
        write_file(project / "node_modules" / "dep" / "index.js", "dependency text\n");
        write_file(m_temp / "outside" / "secret.md", "outside the chosen folder\n");
        // Named to sort after node_modules, which then comes first in the list with directories first or not.
        fs::create_symlink(m_temp / "outside" / "secret.md", project / "shortcut.md");
        fs::create_directory_symlink(project, project / "src" / "loop");

        m_dpy = XOpenDisplay(nullptr);
        if (!check(m_dpy != nullptr, "the driver connects to the X display"))
            return;
        // A check that fails with the chooser open leaves it to be closed: its loop would hold the exit.
        struct Closer {
            Run& run;
            ~Closer()
            {
                run.close_chooser();
                XCloseDisplay(run.m_dpy);
                run.m_dpy = nullptr;
            }
        } closer { *this };
        if (!check(eventually([&] { return m_app.window("answer") != nullptr; }, 30s), "the application builds the card") || !m_driver.install_kit("answer"))
            return;
        if (!check(eventually([&] { return m_app.subscribed("answer", "legend"); }, 30s), "the card's page listens to \"legend\""))
            return;

        // The settings panel, as ⌃⌥S opens it.
        m_app.emit_to("answer", "settings_toggle", json::object());
        auto before = row("q('.legend-row > button') && !q('.legend-row > button').disabled");
        if (!check(before.value("settled", false), "the settings panel shows the legend row: " + before.dump()))
            return;
        std::string active = before.value("shown", "");
        check(!active.empty(), "the legend row shows the active legend");

        // Cancel: nothing is imported and nothing is reported as wrong.
        press_choose();
        if (auto dialog = chooser_with_focus([this] { press_choose(); })) {
            run_program({ "xdotool", "key", "--clearmodifiers", "Escape" });
            check(chooser_gone(), "Escape closes the chooser");
            auto after = row("!q('.legend-row > button').disabled");
            check(after.value("settled", false) && after["error"].is_null(), "a cancelled pick shows no error: " + after.dump());
            check(m_relay.requests().empty(), "a cancelled pick sends nothing to the relay");
        }

        // The folder opened by its path typed into the location field, then "Use this folder": GTK has
        // highlighted its first sub-folder by itself, and the folder shown is the one meant.
        press_choose();
        if (!chooser_with_focus([this] { press_choose(); }))
            return;
        if (!check(open_by_typed_path(project), "the chooser opens the folder whose path is typed")
            || !check(use_this_folder(project, project / "node_modules"), "\"Use this folder\" closes the chooser"))
            return;
        bool imported = eventually([&] { return journaled("legend_import") > 0; }, 60s);
        if (!check(imported, "the folder is imported and journaled: the legend row shows " + row("true").dump()))
            return;
        auto after = row("!q('.legend-row > button').disabled");
        check(after.value("settled", false) && after["error"].is_null(), "the import ends without an error line: " + after.dump());
        check(after.value("shown", "") == active, "the legend row still shows the active legend, now with the import: " + after.dump());

        auto legends = m_driver.call("answer", "get_legends");
        check(legends.value("ok", false) && legends["value"]["body"].get<std::string>().ends_with(k_summary),
            "the summary is appended to the active legend: " + legends.dump());

        auto llm = m_relay.requests("llm");
        check(llm.size() == 1 && llm[0].lane == "import", "one summary request on the import lane");
        if (!llm.empty()) {
            auto const& body = llm[0].body;
            check(source_named(body) == "Files from " + project.string() + " follow", "the folder opened is the one imported: " + source_named(body));
            check(body.find("### notes.md") != std::string::npos && body.find("### src/main.py") != std::string::npos, "the folder's text files are sent");
            check(body.find("outside the chosen folder") == std::string::npos, "nothing behind a link is read");
            check(body.find("dependency text") == std::string::npos, "skipped folders are not read");
        }
        check(m_relay.requests("gate").size() == 1, "one gate request for one batch");
        for (auto const& r : read_journal(m_state->config.data_dir / "session.jsonl"))
            if (r.is_object() && r.value("kind", "") == "legend_import")
                check(r.value("files", 0) == 2, "the import is journaled with its two files: " + r.dump());

        use_this_folder_after_a_double_click();
        pointer_after_the_chooser();
    }

private:
    struct Answer {
        char const* name;
        // The chooser's button clicked with the pointer.
        int response;
        // A file whose path is typed into the chooser first; none for a plain cancel.
        std::optional<fs::path> file;
    };

    // The résumé folder in the home folder, where the chooser opens, entered by a double-click on its
    // row. Its first entry is a sub-folder, which GTK highlights by itself: "Use this folder" takes the
    // folder shown, and the sub-folder only once the user has clicked it, even on the row GTK had
    // already highlighted.
    void use_this_folder_after_a_double_click()
    {
        fs::path const home = m_temp / "home";
        fs::path const resume = home / "resume";
        fs::path const projects = resume / "projects";
        write_file(resume / "resume.md", "Eight years of backend work.\n");
        write_file(projects / "search.md", "Built the search service.\n");
        write_file(projects / "billing.md", "Moved billing to Postgres.\n");
        struct Case {
            char const* name;
            bool click_sub_folder;
            fs::path imported;
            std::vector<std::string> sent;
            std::vector<std::string> not_sent;
        };
        Case const cases[] = {
            { "the folder entered by a double-click", false, resume, { "### resume.md", "### projects/search.md" }, {} },
            { "its sub-folder clicked after the double-click", true, projects, { "### billing.md", "### search.md" }, { "resume.md" } },
        };
        for (auto const& c : cases) {
            std::string const what = std::string(": ") + c.name;
            std::size_t const sent = m_relay.requests("llm").size();
            std::size_t const imports = journaled("legend_import");
            press_choose();
            if (!chooser_with_focus([this] { press_choose(); })
                || !check(eventually([&] { return chooser_shows(home, resume); }, 20s), "the chooser opens at home with the folder highlighted" + what)
                || !check(double_click_highlighted(home, resume, projects), "a double-click opens the folder, its sub-folder highlighted" + what)
                || (c.click_sub_folder && !check(click_highlighted(1), "the highlighted sub-folder is clicked" + what))
                || !check(use_this_folder(resume, projects), "\"Use this folder\" closes the chooser" + what)
                || !check(m_relay.wait_requests(sent + 1, "llm", 60s), "the folder is sent to be summed up" + what))
                return;
            std::string const body = m_relay.requests("llm").back().body;
            check(source_named(body) == "Files from " + c.imported.string() + " follow", "the import names " + c.imported.string() + what + "; it reads \"" + source_named(body) + "\"");
            for (auto const& text : c.sent)
                check(body.find(text) != std::string::npos, "\"" + text + "\" is sent" + what);
            for (auto const& text : c.not_sent)
                check(body.find(text) == std::string::npos, "\"" + text + "\" is not sent" + what);
            check(eventually([&] { return journaled("legend_import") > imports; }, 60s), "the import is journaled" + what);
            check(row("!q('.legend-row > button').disabled").value("settled", false), "the choose button is ready again" + what);
        }
    }

    // Main thread: the chooser's list of files, its only tree view.
    static GtkTreeView* file_list(GtkWidget* widget)
    {
        if (GTK_IS_TREE_VIEW(widget))
            return GTK_TREE_VIEW(widget);
        GtkTreeView* found = nullptr;
        if (GTK_IS_CONTAINER(widget)) {
            gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget* child, gpointer out) {
                auto& found = *static_cast<GtkTreeView**>(out);
                if (!found)
                    found = file_list(child);
            }, &found);
        }
        return found;
    }

    struct ChooserView {
        std::string shown;    // the folder shown
        std::string selected; // what GTK gives as the selection, GTK's own highlight included
    };

    std::optional<ChooserView> chooser_view()
    {
        return m_app.call_on_main([]() -> std::optional<ChooserView> {
            GtkWidget* chooser = open_chooser();
            if (!chooser)
                return std::nullopt;
            g_autofree char* shown = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
            g_autofree char* selected = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
            return ChooserView { shown ? shown : "", selected ? selected : "" };
        }).get();
    }

    bool chooser_shows(fs::path const& folder, fs::path const& selected)
    {
        auto view = chooser_view();
        return view && view->shown == folder.string() && view->selected == selected.string();
    }

    // The text of the chooser's location field when it has the keyboard.
    std::optional<std::string> location_text()
    {
        return m_app.call_on_main([]() -> std::optional<std::string> {
            GtkWidget* chooser = open_chooser();
            GtkWidget* focus = chooser ? gtk_window_get_focus(GTK_WINDOW(chooser)) : nullptr;
            if (!focus || !GTK_IS_ENTRY(focus) || GTK_IS_SEARCH_ENTRY(focus))
                return std::nullopt;
            return std::string(gtk_entry_get_text(GTK_ENTRY(focus)));
        }).get();
    }

    // Opens `folder` by its path typed into the location field and Return, as a user does; true once the
    // chooser shows it. On a loaded machine GTK's completion has raced the typing: the text is read back
    // before Return and typed again when it differs.
    bool open_by_typed_path(fs::path const& folder)
    {
        std::string const text = folder.string() + "/";
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!location_text())
                run_program({ "xdotool", "key", "--clearmodifiers", "ctrl+l" });
            if (!eventually([&] { return location_text().has_value(); }, 10s))
                continue;
            run_program({ "xdotool", "key", "--clearmodifiers", "ctrl+a" });
            run_program({ "xdotool", "type", "--clearmodifiers", "--delay", "30", text });
            if (!eventually([&] { return location_text() == text; }, 5s)) {
                std::cerr << "legends gui: the location field reads \"" << location_text().value_or("") << "\"; typing again\n";
                continue;
            }
            run_program({ "xdotool", "key", "--clearmodifiers", "Return" });
            if (eventually([&] { auto view = chooser_view(); return view && view->shown == folder.string(); }, 20s))
                return true;
        }
        return false;
    }

    // Clicks the row the open chooser has highlighted `times` times with the pointer, once the list has
    // laid out the folder it has just loaded and knows that row under that point, as a user sees it.
    bool click_highlighted(int times)
    {
        std::optional<std::pair<int, int>> at;
        bool placed = eventually([&] {
            at = m_app.call_on_main([]() -> std::optional<std::pair<int, int>> {
                GtkWidget* chooser = open_chooser();
                GtkTreeView* list = chooser ? file_list(chooser) : nullptr;
                if (!list || !gtk_widget_get_realized(GTK_WIDGET(list)))
                    return std::nullopt;
                GtkTreePath* path = nullptr;
                gtk_tree_view_get_cursor(list, &path, nullptr);
                if (!path)
                    return std::nullopt;
                GdkRectangle cell {};
                gtk_tree_view_get_cell_area(list, path, gtk_tree_view_get_column(list, 0), &cell);
                GtkTreePath* under = nullptr;
                bool const known = cell.width > 0 && cell.height > 0
                    && gtk_tree_view_get_path_at_pos(list, cell.x + cell.width / 2, cell.y + cell.height / 2, &under, nullptr, nullptr, nullptr)
                    && gtk_tree_path_compare(under, path) == 0;
                gtk_tree_path_free(under);
                gtk_tree_path_free(path);
                if (!known)
                    return std::nullopt;
                int x = 0, y = 0;
                gdk_window_get_origin(gtk_tree_view_get_bin_window(list), &x, &y);
                return std::pair { x + cell.x + cell.width / 2, y + cell.y + cell.height / 2 };
            }).get();
            return at.has_value();
        }, 10s);
        if (!placed)
            return false;
        XTestFakeMotionEvent(m_dpy, -1, at->first, at->second, CurrentTime);
        XSync(m_dpy, False);
        for (int i = 0; i < times; ++i)
            click();
        return true;
    }

    // Double-clicks the highlighted `row` in `parent`; true once the chooser shows it with `first`, its
    // first entry, highlighted by GTK. A double-click taken for two clicks on a loaded machine is made again.
    bool double_click_highlighted(fs::path const& parent, fs::path const& row, fs::path const& first)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!click_highlighted(2))
                return false;
            if (eventually([&] { return chooser_shows(row, first); }, 20s))
                return true;
            if (!chooser_shows(parent, row))
                return false;
        }
        return false;
    }

    // "Use this folder" clicked with the pointer once the chooser shows `folder` with `selected` selected;
    // true once the chooser has gone.
    bool use_this_folder(fs::path const& folder, fs::path const& selected)
    {
        return click_button_until_gone(platform::k_use_folder_response, [&] {
            if (eventually([&] { return chooser_shows(folder, selected); }, 20s))
                return true;
            auto view = chooser_view();
            return check(false, "the chooser shows " + folder.string() + " with " + selected.string() + " selected; it shows "
                    + (view ? view->shown + " with \"" + view->selected + "\" selected" : std::string("nothing")));
        });
    }

    // The chooser answered by a click on one of its own buttons, with the pointer, which leaves the
    // card for it; a few seconds later, when the pointer tick has stopped looking every period, the
    // pointer is put back on the card's choose button by a warp, the way xdotool moves it, which makes no
    // motion event. The card must take the pointer again and the click must reach its page: that click
    // opens the chooser for the next row.
    void pointer_after_the_chooser()
    {
        fs::path file = m_temp / "notes-file.md";
        write_file(file, "Shipped the search service.\n");
        Answer const answers[] = {
            { "cancelled by its Cancel button", GTK_RESPONSE_CANCEL, std::nullopt },
            { "a file imported by its Open button", GTK_RESPONSE_ACCEPT, file },
        };
        m_card = find_window(m_dpy, DefaultRootWindow(m_dpy), "Orvenna");
        if (!check(m_card != 0, "the card's window is found"))
            return;

        // The first pick, as a user's mouse makes it: moved onto the button, then clicked.
        auto button = choose_button();
        if (!check(button.has_value(), "the choose button has a place on screen"))
            return;
        XTestFakeMotionEvent(m_dpy, -1, button->first, button->second, CurrentTime);
        XSync(m_dpy, False);
        if (!check(eventually([&] { return takes_clicks(); }, 10s), "the card takes the pointer resting on its choose button"))
            return;
        if (!click_reaches_page("the first click on the choose button") || !chooser_with_focus([] {}))
            return;

        for (auto const& answer : answers) {
            std::string const what = std::string("after the chooser was ") + answer.name;
            std::size_t imports = journaled("legend_import");
            // A folder still loading may drop the selection: it is made to hold again before each click.
            std::function<bool()> ready = [&] { return !answer.file || eventually([&] { return chooser_holds(*answer.file); }, 20s); };
            if (!check(click_button_until_gone(answer.response, ready), std::string("a click on its button closes the chooser: ") + answer.name))
                return;
            if (answer.file && !check(eventually([&] { return journaled("legend_import") > imports; }, 60s), "the chosen file is imported"))
                return;
            if (!check(row("!q('.legend-row > button').disabled").value("settled", false), "the choose button is ready again " + what))
                return;
            if (!check(eventually([&] { return m_state->overlays->tick_asleep(); }, 30s), "the pointer tick stops looking often " + what))
                return;
            button = choose_button();
            if (!check(button.has_value(), "the choose button has a place on screen " + what))
                return;
            // Neither interactive mode nor a hover left over lets the card take clicks now.
            if (!check(!m_state->overlays->interactive && !takes_clicks(), "the card lets clicks through " + what))
                return;
            XWarpPointer(m_dpy, 0, DefaultRootWindow(m_dpy), 0, 0, 0, 0, button->first, button->second);
            XSync(m_dpy, False);
            if (!check(eventually([&] { return takes_clicks(); }, 10s), "the card takes the pointer put back on it " + what))
                return;
            if (!click_reaches_page("a click on the choose button " + what) || !chooser_with_focus([] {}))
                return;
        }
        run_program({ "xdotool", "key", "--clearmodifiers", "Escape" });
        check(chooser_gone(), "Escape closes the last chooser");
    }

    // Clicks the open chooser's button for `response` with the pointer once `ready`; true once the
    // chooser has gone. Under a window manager on a loaded machine the chooser may still be moving into
    // place when its button is first read: the button is read and clicked again until the chooser goes.
    bool click_button_until_gone(int response, std::function<bool()> const& ready)
    {
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (!ready())
                return false;
            auto at = response_button(response);
            if (!at)
                return false;
            XTestFakeMotionEvent(m_dpy, -1, at->first, at->second, CurrentTime);
            XSync(m_dpy, False);
            click();
            if (chooser_gone(8s))
                return true;
        }
        return false;
    }

    // Main thread: the open chooser, if any.
    static GtkWidget* open_chooser()
    {
        GtkWidget* found = nullptr;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it && !found; it = it->next) {
            if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data)))
                found = GTK_WIDGET(it->data);
        }
        g_list_free(toplevels);
        return found;
    }

    // Asks the open chooser to select `path`, as a click on it in its list would; true once it has.
    bool chooser_selects(fs::path const& path)
    {
        return m_app.call_on_main([path] {
            GtkWidget* chooser = open_chooser();
            if (!chooser)
                return false;
            g_autofree char* selected = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
            if (selected && path == selected)
                return true;
            (void)gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), path.c_str());
            return false;
        }).get();
    }

    // True once the open chooser has kept `path` selected for two seconds. A folder the chooser is still
    // loading has been seen to drop the selection made in it.
    bool chooser_holds(fs::path const& path)
    {
        auto const until = std::chrono::steady_clock::now() + 2s;
        while (chooser_selects(path)) {
            if (std::chrono::steady_clock::now() >= until)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    void close_chooser()
    {
        m_app.call_on_main([] {
            if (GtkWidget* chooser = open_chooser())
                gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        }).get();
    }

    std::size_t journaled(std::string const& kind) { return records_of(m_state->config.data_dir / "session.jsonl", kind).size(); }

    // The card's input shape holds something: it takes clicks.
    bool takes_clicks() { return shape_box(m_dpy, m_card, ShapeInput).width > 0; }

    void click()
    {
        XTestFakeButtonEvent(m_dpy, 1, True, CurrentTime);
        XTestFakeButtonEvent(m_dpy, 1, False, CurrentTime);
        XSync(m_dpy, False);
    }

    // A click at the pointer, with the page listening for it.
    bool click_reaches_page(std::string const& what)
    {
        std::string tag = "pressed_" + std::to_string(++m_clicks);
        m_driver.run("answer", "document.addEventListener('pointerdown', (e) => window.__e2e.report(" + js(tag)
                + ", e.target.closest('button')?.textContent ?? e.target.tagName), { once: true, capture: true });");
        // The listener is in place once a script run after it has reported.
        if (!m_driver.report("answer", tag + "_ready", "window.__e2e.report(" + js(tag + "_ready") + ", true);"))
            return check(false, "the card's page listens for the click: " + what);
        click();
        // One click, never a second: a click the card swallows is the fault this looks for. A loaded
        // machine's page can take many seconds to hand it on.
        return check(m_box.wait("answer", tag, 30s).has_value(), "the click reaches the card's page: " + what);
    }

    // The centre of the page's choose button on screen.
    std::optional<std::pair<int, int>> choose_button()
    {
        std::string tag = "button_" + std::to_string(++m_clicks);
        auto r = m_driver.report("answer", tag, "{ const b = document.querySelector('.legend-row > button').getBoundingClientRect();"
                "window.__e2e.report(" + js(tag) + ", { x: (b.left + b.width / 2) * devicePixelRatio, y: (b.top + b.height / 2) * devicePixelRatio }); }");
        if (!r)
            return std::nullopt;
        int x = 0, y = 0;
        ::Window child = 0;
        if (!XTranslateCoordinates(m_dpy, m_card, DefaultRootWindow(m_dpy), 0, 0, &x, &y, &child))
            return std::nullopt;
        return std::pair { x + int((*r)["x"].get<double>()), y + int((*r)["y"].get<double>()) };
    }

    // The centre of the open chooser's button for `response`, read from GTK on the main thread.
    std::optional<std::pair<int, int>> response_button(int response)
    {
        return m_app.call_on_main([response]() -> std::optional<std::pair<int, int>> {
            GtkWidget* chooser = open_chooser();
            GtkWidget* button = chooser ? gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), response) : nullptr;
            GdkWindow* window = button ? gtk_widget_get_window(button) : nullptr;
            if (!window)
                return std::nullopt;
            GtkAllocation a;
            gtk_widget_get_allocation(button, &a);
            int x = 0, y = 0;
            gdk_window_get_origin(window, &x, &y);
            return std::pair { x + a.x + a.width / 2, y + a.y + a.height / 2 };
        }).get();
    }

    void press_choose() { m_driver.run("answer", "document.querySelector('.legend-row > button').click();"); }

    // Waits (up to 60 s) for the legend row to satisfy `ready`, then reads it.
    json row(std::string const& ready)
    {
        std::string tag = "row_" + std::to_string(++m_rows);
        std::string script = R"JS(
          (async () => {
            const q = (s) => document.querySelector(s);
            const end = Date.now() + 60000;
            let settled = false;
            while (!(settled = !!(q('.legend-row') && ()JS" + ready + R"JS())) && Date.now() < end) await new Promise((r) => setTimeout(r, 25));
            return {
              settled,
              shown: q('.legend-row .picker-value')?.textContent ?? null,
              button: q('.legend-row > button')?.textContent ?? null,
              error: q('.legend-error')?.textContent ?? null,
            };
          })().then((r) => window.__e2e.report()JS" + js(tag) + R"JS(, r));)JS";
        auto r = m_driver.report("answer", tag, script, 70s);
        check(r.has_value(), "the card's page answers " + tag);
        return r.value_or(json::object());
    }

    shell::Shell& m_app;
    state::SharedState m_state;
    fake_relay::FakeRelay& m_relay;
    Mailbox& m_box;
    Driver m_driver;
    fs::path m_temp;
    int m_rows { 0 };
    int m_clicks { 0 };
    ::Display* m_dpy { nullptr };
    unsigned long m_card { 0 };
};

}

int main(int argc, char** argv)
{
    start_deadline(k_run_limit, "the legends check");
    e2e::Display display;
    TempDir temp;
    g_window_manager = argc > 1 && std::string_view(argv[1]) == "--window-manager";
    std::unique_ptr<Child> window_manager;
    if (g_window_manager && !(window_manager = start_window_manager(temp.path() / "openbox.err"))) {
        std::cerr << "legends gui: openbox did not start" << std::endl;
        return 2;
    }

    auto relay = fake_relay::FakeRelay::create().value();
    relay->script_llm("import", { .text = k_summary });

    // The application's own start, as main() does it, in this process.
    fs::path data = temp.path() / "data";
    fs::create_directories(data);
    // Settings kept from an earlier run: no first-run tour, which would hold the card interactive.
    write_file(data / "settings.json", R"({"scale":1,"opacity":1,"accent":"#7fd1b9","wisp_auto":true,"think_mode":false})");
    fs::create_directories(temp.path() / "home");
    setenv("LUMENFOLD_DATA_DIR", data.c_str(), 1);
    setenv("HOME", (temp.path() / "home").c_str(), 1);
    setenv("LUMENFOLD_ENV", (temp.path() / "none.env").c_str(), 1);
    setenv("PROXY_BASE", relay->base_url().c_str(), 1);
    setenv("PROXY_TOKEN", relay->token().c_str(), 1);
    auto prepared = app::prepare();
    if (!prepared) {
        std::cerr << "legends gui: the application did not prepare" << std::endl;
        return 2;
    }
    shell::ShellConfig context;
    util::run_with_stack(8u << 20, [&] { context = shell::make_gtk_context(); });
    platform::install(platform::make_native_services());
    auto shell = shell::make_gtk_shell(std::move(context));
    auto state = prepared->state;
    Mailbox box;
    app::Background background;
    app::install(*shell, *prepared, background);
    // The page reports through the kit's test command; everything else goes to the application's table.
    shell->set_invoke_handler([&box, &app = *shell, state](shell::Invoke const& call) {
        if (call.name() == "e2e_report") {
            box.put(call.window(), shell::arg<std::string>(call, "name"), shell::arg<json>(call, "value"));
            call.resolve(nullptr);
            return true;
        }
        return commands::dispatch(app, state, call);
    });
    shell->set_setup([&, recovery = std::move(prepared->recovery)](shell::Shell& s) mutable {
        if (auto r = setup::run(s, state, std::move(recovery), background); !r)
            fail("the setup hook: " + r.error().message);
        std::thread([&s, state, &relay, &box, root = temp.path()] {
            try {
                Run(s, state, *relay, box, root).go();
            } catch (std::exception const& e) {
                fail(std::string("the checks stopped on an exception: ") + e.what());
            }
            s.exit(failures() ? 1 : 0);
        }).detach();
    });

    auto status = shell->run();
    if (!status) {
        std::cerr << "legends gui: the shell did not run: " << status.error().message << std::endl;
        return 2;
    }
    std::cerr << (failures() == 0 ? "legends gui: all checks passed" : "legends gui: FAILED") << std::endl;
    // Leave without destructors: GTK still holds its X connection and the application's threads run on,
    // as they do when the application itself ends.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(failures() ? 1 : *status);
}
