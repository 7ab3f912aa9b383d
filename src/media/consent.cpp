/*
 * Implements the consent request as an empty body that returns at once.
 */
#include "media/consent.h"

namespace tavrix {

void request_windows_microphone_access() {}

}  // namespace tavrix
