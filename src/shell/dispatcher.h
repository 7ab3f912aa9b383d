#pragma once
// dispatch_command: the application's command handler. Matches the 31 names exactly, reads each
// command's arguments in table order, runs synchronous bodies at once on the event-loop thread and
// moves asynchronous calls whole into a task on the async runtime's worker pool (the Runtime
// managed by start-up), then answers through the payload writers. An unknown name returns false
// unanswered; the framework answers "Command … not found".
#include "framework/app.h"
#include "framework/ipc.h"

namespace tavrix {

bool dispatch_command(App& app, InvokeRequest request);

}  // namespace tavrix
