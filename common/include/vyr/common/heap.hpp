#pragma once
// Handing freed heap back to the system.

namespace vyr::heap {

// Freed blocks among live ones stay resident until handed back; a step
// about to take large buffers on top of many small freed ones calls this
// first, so the buffers do not peak on top of them. No effect off glibc.
void release_freed();

}  // namespace vyr::heap
