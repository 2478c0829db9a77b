#pragma once
// The Matrix client layer: protocol types, HTTP, stores, sync, crypto and timelines.
namespace drelt::matrix {
const char* layer_name();
}
