#pragma once
// dispatch_command: the application's command handler. Matches the 31 names exactly, reads each
// command's arguments in table order, runs synchronous bodies at once on the event-loop thread and
// moves asynchronous calls whole into a task of the async runtime (the Runtime managed by
// start-up; the update commands on its blocking pool, the others on its workers), then answers through the payload writers. An unknown name returns false
// unanswered; the framework answers "Command … not found".
#include <functional>
#include <stop_token>

#include "framework/app.h"
#include "framework/ipc.h"

namespace tavrix {

class Runtime;

bool dispatch_command(App& app, InvokeRequest request);

// The two ways a recognised command runs. A body answers through the request's responder; an
// exception that escapes it rejects the call with the exception's text instead of leaving an
// asynchronous call unanswered or ending the client from the event loop. Only the first answer
// counts, so a body that answered before it threw keeps its answer.
using CommandBody = std::function<void(InvokeRequest&)>;
// A body run as a task also gets the task's stop request.
using TaskBody = std::function<void(InvokeRequest&, std::stop_token)>;
enum class TaskPool { Workers, Blocking };
// On the calling thread, at once.
void run_command_now(InvokeRequest& request, const CommandBody& body);
void run_command_now(InvokeRequest& request, const TaskBody& body, std::stop_token stop);
// As a task on one of the runtime's pools; without a runtime the call is rejected.
void run_command_as_task(Runtime* runtime, InvokeRequest request, TaskBody body,
                         TaskPool pool = TaskPool::Workers);

}  // namespace tavrix
