// Process start: assembles the application on the framework and runs it.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "base/runtime.h"
#include "config/app_config.h"
#include "framework/app.h"
#include "framework/context_thread.h"
#include "framework/plugins.h"
#include "shell/audio_recorder_plugin.h"
#include "shell/commands.h"
#include "shell/dispatcher.h"
#include "shell/hooks.h"
#include "shell/setup.h"

int main(int argc, char** argv) {
  using namespace tavrix;
  // Asked first, while the process has one thread: the display's OpenGL decides how the web
  // views are drawn, and the question runs alongside the start until the application is built.
  auto renderer = platform::OpenGlRendererQuery::start();
  AppBuilder builder;
  builder.opengl_renderer(std::move(renderer));
  // The async runtime behind the asynchronous commands; owned by the application.
  builder.manage<Runtime>();
  builder.plugin(std::make_unique<OpenerPlugin>(/*intercept_links=*/true));
  auto updater = std::make_unique<UpdaterPlugin>();
  configure_updater_plugin(*updater);
  builder.plugin(std::move(updater));
  manage_livekit_state(builder);
  manage_voice_recorder_state(builder);
  manage_messenger_info_state(builder);
  builder.plugin(std::make_unique<NotificationPlugin>());
  auto audio_recorder = std::make_unique<AudioRecorderPlugin>();
  audio_recorder->set_body(audio_recorder_plugin_command);
  builder.plugin(std::move(audio_recorder));
  builder.plugin(std::make_unique<SingleInstancePlugin>(on_second_instance));
  builder.invoke_handler(dispatch_command);
  builder.setup(setup_app);
  builder.on_window_event(handle_window_event);
  builder.on_page_load(inject_page_scripts);
  builder.on_download(on_download_requested);
  builder.document_scripts(page_scripts_for);
  builder.server_address(server_address_in_effect);

  PageSet pages = embedded_page_set();
  std::optional<AppContext> context;
  std::string error;
  switch (run_on_thread_with_stack("gen-app-context", 8 * 1024 * 1024,
                                   [&] { context.emplace(build_app_context(pages)); }, error)) {
    case ThreadOutcome::CannotStart:
      std::cerr << "unable to create thread with 8MiB stack: " << error << std::endl;
      return 101;
    case ThreadOutcome::Failed:
      std::cerr << "failed to create the generated application context" << std::endl;
      std::fflush(stderr);
      std::_Exit(101);
    case ThreadOutcome::Finished:
      break;
  }

  auto app = builder.build(std::move(*context), argc, argv);
  if (!app) {
    std::cerr << "error while running the application: " << app.error() << std::endl;
    return 101;
  }
  return (*app)->run();
}
