#pragma once
// How many threads verification and restore may use for one recovery point.
// The answer never depends on it: a failure reported is the first one in
// manifest order, whatever the count.

namespace vyr::repository {

struct Parallelism {
  // 0: sized from the machine (the cores this process may run on).
  // Otherwise exactly this many: a cap on a machine shared with other work.
  unsigned workers = 0;
};

}  // namespace vyr::repository
