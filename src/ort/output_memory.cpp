// Pooled memory for large outputs (see output_memory.h).
#include "output_memory.h"

#include "r_api.h"

#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace tessaly {

namespace {

// Below this an output's memory comes from glibc's heap, already touched,
// and R's collector hardly notices it.
constexpr double kPooledBytes = 256.0 * 1024.0;
// What the outputs made since the last collection may hold before the next
// one is asked for (a young collection costs about as much whatever the
// blocks hold: R sees only their small vectors), and what the pool may
// keep free at the least.
constexpr size_t kPoolFloor = size_t{32} << 20;
// What the pool keeps free at the most, however much has been alive.
constexpr size_t kPoolCap = size_t{256} << 20;

struct FreeMemory {
  void operator()(void* p) const { std::free(p); }
};
using Memory = std::unique_ptr<void, FreeMemory>;

struct FreeBlock {
  Memory data;
  size_t bytes;
};

struct Pool {
  std::vector<FreeBlock> free;
  size_t free_bytes = 0;
  size_t live = 0;
  size_t live_bytes = 0;
  size_t peak_bytes = 0;  // the most live_bytes has been since the last drain
  size_t made = 0;    // bytes of pooled outputs made since the last collection
  size_t blocks = 0;  // blocks ever allocated
  bool asking = false;    // tessaly's own collection is under way
  bool watching = false;  // a sentinel is waiting for the next collection
  bool draining = false;  // a session was closed: keep nothing
};

Pool& pool() {
  static Pool p;
  return p;
}

// A loop of outputs keeps about as many blocks alive as R's collections let
// through: the output alive at each young collection moves to an older
// generation, and comes back only when R collects that one. The pool keeps
// what came back, up to the most that has been alive, so that the loop
// needs no new block once it has run for a while.
size_t keep_limit(const Pool& p) {
  return std::min(kPoolCap, std::max(kPoolFloor, p.peak_bytes));
}

void arm_sentinel();

// Runs once R has collected the sentinel, so after a collection. The
// collections tessaly asks for keep a loop of outputs going, and the blocks
// they bring back are used again; any other one (the user's gc(), or R's
// own, which may be R looking for memory) finds the pool idle, and its
// free blocks are let go of.
void on_collection(SEXP sentinel) {
  R_ClearExternalPtr(sentinel);
  Pool& p = pool();
  p.watching = false;
  if (p.asking) {
    arm_sentinel();
    return;
  }
  p.free.clear();
  p.free_bytes = 0;
}

SEXP make_sentinel(void*) {
  // Referenced from nowhere: the next collection of the young frees it.
  SEXP sentinel = R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue);
  R_RegisterCFinalizerEx(sentinel, on_collection, FALSE);
  return R_NilValue;
}

// Also called from finalizers: R_ToplevelExec keeps an allocation failure
// from jumping anywhere.
void arm_sentinel() {
  Pool& p = pool();
  if (p.watching) return;
  p.watching =
      R_ToplevelExec([](void* data) { make_sentinel(data); }, nullptr) == TRUE;
}

void give_back(Memory data, size_t bytes) {
  Pool& p = pool();
  --p.live;
  p.live_bytes -= bytes;
  // Kept only when it comes back from a collection tessaly asked for.
  if (!p.asking || p.draining || p.free_bytes + bytes > keep_limit(p)) {
    return;
  }
  p.free.push_back({std::move(data), bytes});
  p.free_bytes += bytes;
  arm_sentinel();
}

// A block of `bytes` or a little more: a free one where one fits, else a
// new one; null when memory runs out.
Memory take(size_t& bytes) {
  Pool& p = pool();
  p.draining = false;
  size_t best = p.free.size();
  for (size_t i = 0; i < p.free.size(); ++i) {
    const size_t have = p.free[i].bytes;
    if (have >= bytes && have - bytes <= bytes / 4 &&
        (best == p.free.size() || have < p.free[best].bytes)) {
      best = i;
    }
  }
  if (best < p.free.size()) {
    bytes = p.free[best].bytes;
    Memory data = std::move(p.free[best].data);
    p.free_bytes -= bytes;
    p.free[best] = std::move(p.free.back());
    p.free.pop_back();
    return data;
  }
  Memory data(std::malloc(bytes));
  if (!data && !p.free.empty()) {
    // The free blocks fit no better than nothing: let them go and try again.
    p.free.clear();
    p.free_bytes = 0;
    data.reset(std::malloc(bytes));
  }
  if (data) ++p.blocks;
  return data;
}

// What the vector's external pointer owns.
struct Held {
  Memory data;
  size_t bytes;
  R_xlen_t length;
};

void release(SEXP pointer) {
  std::unique_ptr<Held> held(static_cast<Held*>(R_ExternalPtrAddr(pointer)));
  R_ClearExternalPtr(pointer);
  if (held) give_back(std::move(held->data), held->bytes);
}

Held& held_of(SEXP x) {
  return *static_cast<Held*>(R_ExternalPtrAddr(R_altrep_data1(x)));
}

R_xlen_t length_of(SEXP x) { return held_of(x).length; }

void* data_of(SEXP x, Rboolean) { return held_of(x).data.get(); }

const void* data_or_null(SEXP x) { return held_of(x).data.get(); }

Rboolean inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
  Rprintf(" tessaly output in a pooled block of %.0f bytes\n",
          static_cast<double>(held_of(x).bytes));
  return TRUE;
}

struct Classes {
  R_altrep_class_t real;
  R_altrep_class_t logical;
};

// Made on first use. The classes keep no state of their own, and their
// vectors are serialized as ordinary vectors: a session restored without
// tessaly loaded reads them.
const Classes& classes() {
  static const Classes made = [] {
    DllInfo* dll = R_getDllInfo("tessaly");
    Classes c{
        R_make_altreal_class("tessaly_output_real", "tessaly", dll),
        R_make_altlogical_class("tessaly_output_logical", "tessaly", dll)};
    for (R_altrep_class_t cls : {c.real, c.logical}) {
      R_set_altrep_Length_method(cls, length_of);
      R_set_altrep_Inspect_method(cls, inspect);
      R_set_altvec_Dataptr_method(cls, data_of);
      R_set_altvec_Dataptr_or_null_method(cls, data_or_null);
    }
    return c;
  }();
  return made;
}

}  // namespace

bool pooled_output(SEXPTYPE type, R_xlen_t n) {
  const double size = type == REALSXP  ? sizeof(double)
                      : type == LGLSXP ? sizeof(int)
                                       : 0.0;
  return size * static_cast<double>(n) >= kPooledBytes;
}

SEXP pooled_vector(SEXPTYPE type, R_xlen_t n) {
  size_t bytes =
      static_cast<size_t>(n) * (type == REALSXP ? sizeof(double) : sizeof(int));
  auto held = std::make_unique<Held>();
  held->data = take(bytes);
  if (!held->data) return nullptr;
  held->bytes = bytes;
  held->length = n;
  SEXP out = r::guarded([&] {
    SEXP pointer = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(pointer, release, FALSE);
    const Classes& c = classes();
    SEXP made =
        R_new_altrep(type == REALSXP ? c.real : c.logical, pointer, R_NilValue);
    UNPROTECT(1);
    return made;
  });
  // From here the block is the vector's, released with its pointer.
  R_SetExternalPtrAddr(R_altrep_data1(out), held.release());
  Pool& p = pool();
  ++p.live;
  p.live_bytes += bytes;
  p.peak_bytes = std::max(p.peak_bytes, p.live_bytes);
  p.made += bytes;
  return out;
}

bool begin_collection() {
  Pool& p = pool();
  if (p.made <= kPoolFloor) return false;
  p.made = 0;
  p.asking = true;
  return true;
}

void end_collection() { pool().asking = false; }

void count_unseen(double bytes) { pool().made += static_cast<size_t>(bytes); }

void release_free_blocks() {
  Pool& p = pool();
  p.free.clear();
  p.free_bytes = 0;
  p.peak_bytes = p.live_bytes;
  p.draining = true;
}

SEXP output_memory() {
  const Pool& p = pool();
  Rcpp::Shield<SEXP> out(r::alloc(REALSXP, 5));
  double* to = REAL(out);
  to[0] = static_cast<double>(p.live);
  to[1] = static_cast<double>(p.live_bytes);
  to[2] = static_cast<double>(p.free.size());
  to[3] = static_cast<double>(p.free_bytes);
  to[4] = static_cast<double>(p.blocks);
  Rcpp::Shield<SEXP> labels(
      r::strings({"live", "live_bytes", "free", "free_bytes", "blocks"}));
  r::set_attr(out, R_NamesSymbol, labels);
  return out;
}

}  // namespace tessaly
