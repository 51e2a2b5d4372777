#include "vyr/common/heap.hpp"

#include <cstdlib>  // defines __GLIBC__ on glibc
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vyr::heap {

void release_freed() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace vyr::heap
