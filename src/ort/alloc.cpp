// The cache of touched blocks behind large outputs (see alloc.h).
//
// Only R's thread comes here: R calls take_block() from allocVector3() and
// give_block() from its collector. Blocks are mapped from the system
// directly, so that neither their use nor their release moves malloc's own
// thresholds.
#include "alloc.h"

#include "platform.h"

#include <R_ext/Rallocators.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace tessaly {

namespace {

// Smaller vectors come from malloc's heap, which keeps them touched.
constexpr size_t kSmallest = size_t{128} << 10;
// The trigger never falls below this, whatever R's own headroom.
constexpr size_t kFloor = size_t{32} << 20;
// The most the cache ever holds, however much one collection frees.
constexpr size_t kCacheBytes = size_t{256} << 20;
// The start of every block: its size, so that it can be cached or unmapped.
struct alignas(16) Header {
  size_t bytes;
};

struct Block {
  Header* header;
  size_t bytes;
};

// The blocks of the outputs R's latest collection freed, for the outputs
// made until its next one, which lets go of any still unused: the cache
// holds what R let pile up between two collections, kCacheBytes at most.
//
// R's collector does not count these blocks, so the cache keeps the count
// R would: `young` bytes handed out since the last collection it asked for
// set off the next one at `trigger`, which follows the headroom R's own
// vector heap has. A collection that frees only young objects leaves
// outputs that survived an earlier one (the result a caller still held
// then) uncollected however dead they are since, so once those `old` bytes
// pass the trigger the next collection is a full one.
//
// Trivially destructible, so that a vector R frees while the process exits
// still finds it.
struct Cache {
  std::array<Block, 64> free;
  size_t count = 0;         // blocks in `free`
  size_t cached = 0;        // their bytes
  bool collecting = false;  // R has freed blocks since the last one was taken
  size_t live = 0;          // bytes of blocks R holds
  size_t young = 0;         // bytes handed out since the last collection
  size_t old = 0;           // bytes R held just after the last collection
  size_t trigger = kFloor;
};

Cache cache;

size_t rounded(size_t bytes, size_t to) { return (bytes + to - 1) / to * to; }

void unmap_cached(size_t i) {
  platform::unmap_memory(cache.free[i].header, cache.free[i].bytes);
  cache.cached -= cache.free[i].bytes;
  cache.free[i] = cache.free[--cache.count];
}

Header* map_block(size_t bytes) {
  return static_cast<Header*>(platform::map_memory(bytes));
}

// R's allocVector3() asks for `size` bytes: the vector's header and data.
void* take_block(R_allocator_t*, size_t size) {
  const size_t bytes = rounded(size + sizeof(Header), platform::page_size());
  cache.collecting = false;
  // The smallest cached block that fits without wasting more than a quarter.
  size_t best = cache.count;
  for (size_t i = 0; i < cache.count; ++i) {
    const size_t b = cache.free[i].bytes;
    if (b >= bytes && b - bytes <= bytes / 4 &&
        (best == cache.count || b < cache.free[best].bytes)) {
      best = i;
    }
  }
  Header* header;
  if (best < cache.count) {
    header = cache.free[best].header;
    cache.cached -= header->bytes;
    cache.free[best] = cache.free[--cache.count];
  } else {
    header = map_block(bytes);
    if (header == nullptr) return nullptr;  // R collects and asks again
    header->bytes = bytes;
  }
  cache.live += header->bytes;
  cache.young += header->bytes;
  return header + 1;
}

// R's collector frees a vector made by take_block().
void give_block(R_allocator_t*, void* p) {
  Header* header = static_cast<Header*>(p) - 1;
  const size_t bytes = header->bytes;
  cache.live -= bytes;
  cache.old -= std::min(cache.old, bytes);
  if (!cache.collecting) {
    // A new collection: what the last one left has not been needed since.
    cache.collecting = true;
    while (cache.count > 0) unmap_cached(cache.count - 1);
  }
  if (cache.count < cache.free.size() && cache.cached + bytes <= kCacheBytes) {
    cache.free[cache.count++] = Block{header, bytes};
    cache.cached += bytes;
  } else {
    platform::unmap_memory(header, bytes);
  }
}

// R frees a vector through the allocator's function pointers, which point
// into this library: unloading it with such a vector alive would leave R a
// dangling pointer. Marking the library not to be deleted keeps it mapped
// until the process ends. False if that cannot be done, and then no vector
// is made this way.
bool stay_loaded() {
  static const bool loaded = platform::stay_loaded(&cache);
  return loaded;
}

// Asks R for the collection its own trigger would have set off had it
// counted the blocks: base::gc(full = FALSE), R's ordinary collection of
// young objects, or a full one once old bytes pass the trigger. Then the
// trigger follows R's: the headroom R's vector heap has left.
void collect() {
  static SEXP lite = nullptr, full = nullptr;
  if (lite == nullptr) {
    for (SEXP* call : {&lite, &full}) {
      *call = Rf_lang4(Rf_install("gc"), Rf_ScalarLogical(FALSE),
                       Rf_ScalarLogical(FALSE),
                       Rf_ScalarLogical(call == &full));
      R_PreserveObject(*call);
    }
  }
  SEXP call = cache.old > cache.trigger ? full : lite;
  Rcpp::RObject result =
      Rcpp::unwindProtect([&] { return Rf_eval(call, R_BaseEnv); });
  // A 2-row matrix, Ncells then Vcells: column 1 holds the cells in use,
  // column 3 the trigger; a Vcell is 8 bytes.
  size_t headroom = 0;
  SEXP dim = Rf_getAttrib(result, R_DimSymbol);
  if (TYPEOF(result) == REALSXP && TYPEOF(dim) == INTSXP &&
      XLENGTH(dim) == 2 && INTEGER(dim)[0] == 2 && INTEGER(dim)[1] >= 3) {
    const double used = REAL(result)[1], trigger = REAL(result)[5];
    if (trigger > used) headroom = static_cast<size_t>((trigger - used) * 8);
  }
  cache.trigger = std::max(kFloor, headroom);
  cache.young = 0;
  cache.old = cache.live;
}

}  // namespace

SEXP alloc_output(SEXPTYPE type, R_xlen_t n) {
  const size_t bytes =
      static_cast<size_t>(n) * (type == REALSXP ? sizeof(double) : sizeof(int));
  if ((type != REALSXP && type != LGLSXP && type != INTSXP) ||
      bytes < kSmallest || !stay_loaded()) {
    return Rcpp::unwindProtect([&] { return Rf_allocVector(type, n); });
  }
  if (cache.young + bytes > cache.trigger) collect();
  static R_allocator_t allocator = {take_block, give_block, nullptr, nullptr};
  return Rcpp::unwindProtect(
      [&] { return Rf_allocVector3(type, n, &allocator); });
}

}  // namespace tessaly
