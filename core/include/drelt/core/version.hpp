#pragma once
// The core library: session, sync, timeline, groups, calls and the apps of the panel.
namespace drelt::core {
const char* version();
}
