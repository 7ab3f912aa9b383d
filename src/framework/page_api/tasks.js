// Defined before the page API's scripts, within the function that holds each of them (so never in
// the page's reach): `asTasks(deliver)` gives a function that hands each value it is given
// (anything a message port can carry) to `deliver` in a task of its own, never within the task or
// the microtasks of the code that gave it.
//
// Every refusal the page API makes itself goes this way: a page that retries each refused call
// from its rejection handler would otherwise run call, refusal and retry as one endless chain of
// microtasks, and its process would never get back to its event loop, not even to leave the page.
// A message port's task, not a timer's: timers of a hidden window wait for its next wake-up. The
// port is no listener of the window or the document, so it outlives their reopening.
function asTasks(deliver) {
  var channel = new MessageChannel();
  channel.port1.onmessage = function (e) { deliver(e.data); };
  return function (value) { channel.port2.postMessage(value); };
}
