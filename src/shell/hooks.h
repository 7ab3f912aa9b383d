#pragma once
// The web-view hooks of window `main` and the page-load hook. Everything here runs on the
// event-loop thread.
//
// Setup installs the two web-view hooks once, on window `main` only:
//  - the permission hook pre-grants microphone, camera and autoplay for the server origin in
//    effect at setup (in the profile's permission store) and allows requests of those kinds from
//    the program's own pages and from the origin of the server address in effect at the request;
//    every other request keeps the framework's default handling (denied);
//  - the navigation guard probes the server (1.2 s) before each navigation to its origin, and
//    sends the window to the offline page when the server does not answer, when a navigation is
//    unsuccessful (a cancelled or stopped one included; but one that the engine ended without a
//    document because its answer was a download leaves the window as it is), and when the page
//    is taken to another
//    origin without the user's doing, or when the process of its page ends. Navigations the
//    host starts count as the user's (see framework/window.h for how the framework tells them
//    apart). The probe blocks the event loop.
//    A probe's answer (or the start page's check) stands for the navigations the user did not
//    start, reloads aside, that start in the 2 s after it came.
//    A link of a scheme the engine does not load never loads: when the user followed it from a
//    page that may use the opener, a mail or phone link goes to the opener's open_url checks and
//    scope, and a link of any other scheme asks the user first (a window-modal question, one at
//    a time) and on "Открыть" goes to the opener's checks; the page stays either way. When a
//    script sent the window there, the offline page follows.
// The download hook (every window): a download the user started, or one that the program's own
// pages or a page of the server address in effect started by themselves from an address of their
// own origin (a blob: address by the origin it names), is saved into the
// Downloads folder (see shell/core/downloads.h), and one desktop notification says where it went
// or why it was not saved; the page stays where it is. Anything else is refused without a word: a
// page that may not call is given no way to put a file on the disk, nor a notification.
// The page-load hook evaluates the page scripts of the window's label at every page-load
// notification, and the same scripts are given to the framework as document scripts so that
// every document gets them once parsed; nothing waits for them. The agent and the update banner
// guard themselves against repeats; each warm-up evaluation schedules one more warm-up.
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/window.h"

namespace tavrix {

// The question before a link opens another program.
inline constexpr const char* kOtherProgramQuestionTitle = "Ссылка на другую программу";
inline constexpr const char* kOtherProgramQuestionText =
    "Открыть эту ссылку в программе, которую система назначила для таких ссылок?";

// Pre-grants microphone, camera and autoplay for `origin` and answers media permission requests.
void install_permission_handlers(Window& window, const std::string& origin);
// The navigation guard.
void install_navigation_handlers(App& app, Window& window);
// The download hook.
std::optional<DownloadPlan> on_download_requested(Window& window, const DownloadAsked& asked);
// The page scripts of a window label, in order: agent, warm-up and update banner in `main`,
// agent and warm-up in `call`, none elsewhere.
std::vector<std::string> page_scripts_for(const std::string& label);
// Evaluates the page scripts of the window's label.
void inject_page_scripts(Window& window, const PageLoadEvent& event);

}  // namespace tavrix
