// The cache of touched blocks behind large outputs (see alloc.h).
//
// Only R's thread comes here: R calls take_block() from allocVector3() and
// give_block() and note_collection() from its collector. Blocks are mapped
// from the system directly, so that neither their use nor their release
// moves malloc's own thresholds.
//
// Nothing here evaluates R code. R starts its collections itself, inside
// the allocations made here; such collections run no finalizers (R 4.2's
// memory.c runs them only from gc(), R_gc() and at the evaluator's safe
// points), so nothing a finalizer frees can vanish under the caller.
#include "alloc.h"

#include "platform.h"
#include "rvalue.h"

#include <R_ext/Rallocators.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace tessaly {

namespace {

// Smaller vectors come from malloc's heap, which keeps them touched.
constexpr size_t kSmallest = size_t{128} << 10;
// The most one output's tally takes: the tally's address space is held
// until R's next collection, and an output near the address-space limit
// must not need twice its size.
constexpr size_t kTallyMost = size_t{32} << 20;
// Outputs that outlived a collection and died since are freed only by one
// of R's older collections, which R schedules without seeing these bytes;
// once such bytes may have grown by kOldSlack, or by a quarter of what was
// live after the last full collection if that is more, R is asked for one.
// R lets its own vectors' garbage grow about as far before collecting
// fully; at 32 MB a loop of 8 MB outputs spent twice R's time in
// collections (7 full ones in 100 calls against 4).
constexpr size_t kOldSlack = size_t{64} << 20;
// Bytes made since the last collection that no tally counted (the part of
// outputs above kTallyMost) may grow this far before R is asked for a full
// collection.
constexpr size_t kSlack = size_t{32} << 20;
// The cache holds at most what outputs took between two of R's latest
// kIntervals collections, and slack() on top of that: outputs still held
// when R collects (the previous one, in a loop `y <- ort_run()`) outlive a
// young collection, and their blocks come back only with an older one,
// which take_block() asks for once such blocks pass slack(). Until then the
// outputs made take the blocks that collection freed, so that a loop that
// has settled maps no block afresh. What the cache never lent out over the
// last kIntervals intervals goes back to the system (see note_collection()).
constexpr size_t kIntervals = 4;

// The start of every block: its size, so that it can be cached or unmapped.
struct alignas(16) Header {
  size_t bytes;
};

struct Block {
  Header* header;
  size_t bytes;
  uint64_t freed;  // the interval in which R freed it
};

// Trivially destructible, so that a vector R frees while the process exits
// still finds it.
struct Cache {
  // Enough for the outputs of 128 kB made between two of R's collections,
  // which may be a few hundred: with fewer, most of them would be mapped
  // afresh every interval. bound() still caps the bytes held.
  std::array<Block, 512> free;
  size_t count = 0;   // blocks in `free`
  size_t cached = 0;  // their bytes
  // Bytes outputs took in each of the latest intervals between R's
  // collections, at [interval % kIntervals].
  std::array<size_t, kIntervals> taken{};
  // The fewest bytes the cache held in each of those intervals.
  std::array<size_t, kIntervals> spare{};
  uint64_t interval = 0;  // R's collections seen
  bool collected = false;  // one since alloc_output() last looked
  bool short_of_memory = false;  // a block could not be mapped
  size_t live = 0;        // bytes of blocks R holds
  size_t old = 0;         // of those, at most, bytes that outlived a collection
  size_t old_base = 0;    // live bytes after the last full collection
  size_t untallied = 0;   // output bytes since the last collection no tally counts
  size_t credit = 0;      // output bytes a tally counted before they were made
  bool want_full = false;    // take_block() asks R for a full collection
  bool full_asked = false;   // and R has made it when it asks again
};

Cache cache;

size_t rounded(size_t bytes, size_t to) { return (bytes + to - 1) / to * to; }

// How far outputs that outlived a collection and died since may grow before
// take_block() asks R for a full collection.
size_t slack() { return std::max(kOldSlack, cache.old_base / 4); }

size_t bound() {
  return *std::max_element(cache.taken.begin(), cache.taken.end()) + slack();
}

void note_spare() {
  size_t& low = cache.spare[cache.interval % kIntervals];
  low = std::min(low, cache.cached);
}

void unmap_cached(size_t i) {
  platform::unmap_memory(cache.free[i].header, cache.free[i].bytes);
  cache.cached -= cache.free[i].bytes;
  cache.free[i] = cache.free[--cache.count];
}

void unmap_all_cached() {
  while (cache.count > 0) unmap_cached(cache.count - 1);
}

Header* map_block(size_t bytes) {
  return static_cast<Header*>(platform::map_memory(bytes));
}

// R's allocVector3() asks for `size` bytes: the vector's header and data.
// Null makes R collect fully, without finalizers, and ask again (memory.c,
// allocVector3, after custom_node_alloc()).
void* take_block(R_allocator_t*, size_t size) {
  if (cache.want_full) {
    cache.want_full = false;
    cache.full_asked = true;
    return nullptr;
  }
  if (cache.full_asked) {
    cache.full_asked = false;
    cache.old = cache.old_base = cache.live;
  }
  const size_t bytes = platform::block_size(
      rounded(size + sizeof(Header), platform::page_size()));
  // The smallest cached block that fits without wasting more than a quarter.
  size_t best = cache.count;
  for (size_t i = 0; i < cache.count; ++i) {
    const size_t b = cache.free[i].bytes;
    if (b >= bytes && b - bytes <= bytes / 4 &&
        (best == cache.count || b < cache.free[best].bytes)) {
      best = i;
    }
  }
  Header* header = nullptr;
  if (best < cache.count) {
    header = cache.free[best].header;
    cache.cached -= header->bytes;
    cache.free[best] = cache.free[--cache.count];
  }
  note_spare();
  if (header == nullptr) {
    header = map_block(bytes);
    if (header == nullptr) {
      // Short of memory or address space: what the cache holds goes back
      // first, and so does whatever R's retry frees.
      cache.short_of_memory = true;
      unmap_all_cached();
      header = map_block(bytes);
      if (header == nullptr) return nullptr;
    }
    cache.short_of_memory = false;
    header->bytes = bytes;
  }
  cache.live += header->bytes;
  cache.taken[cache.interval % kIntervals] += header->bytes;
  return header + 1;
}

// R's collector frees a vector made by take_block().
void give_block(R_allocator_t*, void* p) {
  Header* header = static_cast<Header*>(p) - 1;
  const size_t bytes = header->bytes;
  cache.live -= bytes;
  cache.old -= std::min(cache.old, bytes);
  if (!cache.short_of_memory && cache.count < cache.free.size() &&
      cache.cached + bytes <= bound()) {
    cache.free[cache.count++] = Block{header, bytes, cache.interval};
    cache.cached += bytes;
  } else {
    platform::unmap_memory(header, bytes);
  }
}

// A one-byte raw vector that nothing holds, made with its own allocator so
// that R tells this unit when it frees it: at its next collection, of any
// generation. Its memory is a static buffer, since only one is out at once.
struct alignas(64) Sentinel {
  unsigned char memory[256];
  bool out = false;
};

Sentinel sentinel;

void* take_sentinel(R_allocator_t*, size_t size) {
  return size <= sizeof(sentinel.memory) ? sentinel.memory : nullptr;
}

// The cached block R freed longest ago.
size_t stalest() {
  size_t oldest = 0;
  for (size_t i = 1; i < cache.count; ++i) {
    if (cache.free[i].freed < cache.free[oldest].freed) oldest = i;
  }
  return oldest;
}

// R has collected. Bytes the cache held throughout the last kIntervals
// intervals went unused, and go back to the system, stalest first, as does
// whatever exceeds the bound. The spare bytes are counted as a whole, not
// block by block: which of several blocks of one size an output took says
// nothing about whether the others were needed.
void note_collection(R_allocator_t*, void*) {
  sentinel.out = false;
  size_t unused = *std::min_element(cache.spare.begin(), cache.spare.end());
  // While outputs are being made, those that outlive R's young collections
  // keep their blocks until R's next full one, and the outputs made
  // meanwhile take blocks the cache has held unused for a while: it keeps
  // as many as such outputs may still take before a full collection is
  // asked for.
  if (cache.taken[cache.interval % kIntervals] > 0) {
    const size_t limit = cache.old_base + slack();
    unused -= std::min(unused, limit > cache.old ? limit - cache.old : 0);
  }
  while (cache.count > 0) {
    const size_t i = stalest();
    if (cache.free[i].bytes > unused) break;
    unused -= cache.free[i].bytes;
    unmap_cached(i);
  }
  ++cache.interval;
  cache.taken[cache.interval % kIntervals] = 0;
  while (cache.cached > bound()) unmap_cached(stalest());
  cache.spare[cache.interval % kIntervals] = cache.cached;
  cache.collected = true;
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

// Makes R count `bytes` as allocated now, and watch for its next collection.
// Either may set one off here: R's own choice of generation, no finalizers.
// Called under R's unwind protection; holds nothing that needs undoing.
void tally(size_t bytes) {
  const size_t counted = std::min(bytes, kTallyMost);
  // One tally counts this output and those after it, up to kTallyMost:
  // its memory comes fresh from malloc after each collection, and the page
  // R writes its header into is faulted in, once a tally.
  if (cache.credit < counted) {
    Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(kTallyMost));
    cache.credit += kTallyMost;
  }
  cache.credit -= counted;
  if (!sentinel.out) {
    static R_allocator_t allocator = {take_sentinel, note_collection, nullptr,
                                      nullptr};
    Rf_allocVector3(RAWSXP, 1, &allocator);
    sentinel.out = true;
  }
  if (cache.collected) {
    // Everything live outlived that collection.
    cache.collected = false;
    cache.old = cache.live;
    cache.old_base = std::min(cache.old_base, cache.old);
    cache.untallied = 0;
  }
  cache.untallied += bytes - counted;
  if (cache.old > cache.old_base + slack() || cache.untallied > kSlack) {
    cache.want_full = true;
    cache.untallied = 0;
  }
}

}  // namespace

SEXP alloc_output(SEXPTYPE type, R_xlen_t n, const int64_t* dims,
                  size_t rank) {
  const bool numeric = type == REALSXP || type == LGLSXP || type == INTSXP;
  const size_t bytes =
      static_cast<size_t>(n) * (type == REALSXP ? sizeof(double) : sizeof(int));
  const bool from_cache = numeric && bytes >= kSmallest && stay_loaded();
  static R_allocator_t allocator = {take_block, give_block, nullptr, nullptr};
  // One protected region for the tally, the vector and its dims: each
  // region costs R a context and an unwind token, which for a small output
  // are much of the call.
  return r::guarded([&] {
    if (from_cache) tally(bytes);
    SEXP out = PROTECT(from_cache ? Rf_allocVector3(type, n, &allocator)
                                  : Rf_allocVector(type, n));
    if (rank >= 2) {
      SEXP dim = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(rank));
      for (size_t i = 0; i < rank; ++i) {
        INTEGER(dim)[i] = static_cast<int>(dims[i]);
      }
      Rf_dimgets(out, dim);  // what setAttrib() does for dim, less its checks
    }
    UNPROTECT(1);
    return out;
  });
}

}  // namespace tessaly
