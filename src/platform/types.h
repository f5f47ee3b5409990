#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Plain values that cross the platform interface: no GTK or WebKit type appears here.
namespace platform {

using Json = nlohmann::json;

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(Size const&) const = default;
};

// Which frame of a page a navigation would replace. Where the web view cannot tell for sure,
// the platform says Sub: a sub-frame's navigation never opens the browser nor runs a hook.
enum class FrameKind {
    Main,
    Sub,
};

struct NavigationRequest {
    std::string url;
    FrameKind frame = FrameKind::Main;
};

enum class NavigationVerdict {
    Allow,
    Cancel,
    // Cancel before anything is requested, and hand the URL (any scheme the filter chose) to
    // the system's default handler at once, before any task the filter posted runs. Honoured
    // only for the main frame: a sub-frame navigation answered so is just cancelled.
    OpenInBrowser,
};

// Called on the main thread before each navigation of a window's web view; must not block.
using NavigationFilter = std::function<NavigationVerdict(std::string const& label, NavigationRequest const&)>;

enum class PageLoadStage {
    Started, // a new document has replaced the old one (the URL is the new page's)
    Finished, // the page and its frames have finished loading
};

struct PageLoad {
    std::string url;
    PageLoadStage stage = PageLoadStage::Started;
};

using PageLoadHandler = std::function<void(std::string const& label, PageLoad const&)>;

struct DownloadRequest {
    std::string url;
    // The file name the server proposed, reduced to a safe base name (never empty, no folder).
    std::string base_name;
};

// Answers the full destination of a download, or nullopt to refuse it. A destination where
// something already exists is refused by the platform: a download never overwrites.
using DownloadHandler
    = std::function<std::optional<std::filesystem::path>(std::string const& label, DownloadRequest const&)>;

// How a window is framed.
enum class WindowFrame {
    System, // the window manager's title bar and borders, the application menu bar
    // The page draws its own title area: no title bar, the page fills the window, and the close,
    // minimise and maximise buttons float above its top-left corner. The application menu opens
    // with F10; the window resizes from its edges.
    PageTitleArea,
};

// Everything a window is made with. Every window refuses a page's request to open a new window.
struct WindowOptions {
    std::string label;
    std::string url; // an app page (see app_url.h) or an external address
    std::string title;
    Size size { 800, 600 };
    std::optional<Size> min_size {};
    bool centered = true;
    // Run before any page script on every page load, in the top frame only.
    std::vector<std::string> document_start_scripts {};
    NavigationFilter navigation_filter {}; // none: every navigation is allowed
    DownloadHandler download_handler {}; // none: every download is refused
    PageLoadHandler page_load_handler {};
    WindowFrame frame = WindowFrame::System;
    bool visible = true; // false: made hidden, for show_window once its page is ready
    bool closable = true; // false: no close control, and close requests are refused
    // The window's title follows the title of the application's own page it shows (a page in
    // the person's language names its window in it); other pages never change it.
    bool title_from_page = false;
    // Esc asks the window to close, as it closes a dialog, when the page leaves the key alone.
    bool close_on_escape = false;
};

enum class CloseVerdict {
    Close,
    Keep,
};

// Asked on the main thread when the user (or close_window) asks a window to close.
using CloseRequestHandler = std::function<CloseVerdict(std::string const& label)>;

struct MenuItem {
    std::string id;
    std::string label;
};
struct MenuSeparator {
    bool operator==(MenuSeparator const&) const = default;
};
using MenuEntry = std::variant<MenuItem, MenuSeparator>;

struct Submenu {
    std::string title;
    std::vector<MenuEntry> entries;
};

// Called on the main thread with the id of the chosen item.
using MenuHandler = std::function<void(std::string const& id)>;

struct RunEvent {
    enum class Kind {
        OpenUrls, // links the system asked us to open, in the order delivered
        Reopen, // the user activated the application again
        Exit, // the event loop has ended; the last event
    };
    Kind kind = Kind::Exit;
    std::vector<std::string> urls {};
    bool has_visible_window = false; // for Reopen
};

using RunEventHandler = std::function<void(RunEvent const&)>;

enum class MessageKind {
    Info,
    Warning,
    Error,
};

// Every dialog is modal to the window it belongs to and stays above that window alone: `parent`,
// when it names a window that is shown; else the window the person is using, when it is shown;
// else none, and the dialog stands free.
struct MessageDialog {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
    std::string parent {}; // the label of the window it belongs to
};

struct ConfirmDialog {
    std::string title;
    std::string message;
    std::string confirm_label;
    std::string cancel_label {}; // empty: the platform's "取消"
    MessageKind kind = MessageKind::Warning;
    std::string parent {}; // as for MessageDialog
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions; // without the dot
};

struct FileDialog {
    enum class Kind {
        OpenFile,
        SaveFile,
        Folder,
    };
    Kind kind = Kind::OpenFile;
    std::string title;
    std::string suggested_name {}; // SaveFile
    std::optional<std::filesystem::path> folder {}; // where the dialog starts
    std::optional<FileFilter> filter {};
    std::string parent {}; // as for MessageDialog
};

// How a blocking dialog ended (Platform::confirm_dialog, message_dialog, file_dialog). Once the
// loop has ended nobody can answer: a dialog still open then, or one asked for later, ends
// unanswered at once. That is nobody's choice, neither a yes nor a no: its caller stops, and
// reports, records or saves nothing as the person's answer.
enum class Confirmation {
    Confirmed,
    Refused, // the person's cancel button, or the dialog closed by them
    Unanswered,
};

enum class MessageEnd {
    Closed,
    Unanswered,
};

struct FileChoice {
    std::optional<std::filesystem::path> path {}; // none: the person cancelled, or nobody answered
    bool unanswered = false;
};

// The resource an app page request is answered with.
struct AppResource {
    std::string body;
    std::string media_type;
    std::vector<std::pair<std::string, std::string>> headers {}; // such as Content-Security-Policy
};

// Answers app page requests: given the request's path and query as requested (percent-encoded,
// leading "/", no fragment), the resource or nullopt for "not found". Called on the main thread.
using AppResourceLookup = std::function<std::optional<AppResource>(std::string_view path_with_query)>;

}
