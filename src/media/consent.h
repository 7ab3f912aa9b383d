#pragma once
// The operating system's microphone consent for the program.
//
// Linux has no consent step for a desktop program: whoever may open the audio server's devices
// may record. So the request returns at once and changes nothing; its callers (start-up, the
// permission check, diagnostics, recording start and the web-view permission command) go on as
// they would after any outcome, which they ignore anyway. Keeping the call in place keeps the
// order of their steps, and gives a platform with a consent prompt its one place to ask.
namespace tavrix {

void request_windows_microphone_access();

}  // namespace tavrix
