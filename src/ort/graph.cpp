// Reads what predict() needs from a model's protobuf bytes (ModelProto):
// the graph (field 7), its nodes (GraphProto field 1) and, of each node,
// its op_type (4), domain (7) and the few attributes (5) that matter here;
// and the names of the graph's inputs (11) and outputs (12).
// Every other field, the initializers' weights among them, is stepped over
// by its length without being read.
#include "graph.h"

#include "errors.h"
#include "protobuf.h"
#include "r_api.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tessaly {

namespace {

using protobuf::Field;
using protobuf::read_field;
using protobuf::Source;
using protobuf::text;
using protobuf::varint;

struct Summary {
  std::vector<std::pair<std::string, std::string>> ops;  // domain, op_type
  std::vector<std::vector<std::string>> classes;
  bool imputes = false;
  // The first input or output whose name holds a NUL byte: its kind and
  // the name up to that byte.
  const char* nul_kind = nullptr;
  std::string nul_name;
};

// A ValueInfoProto of the graph's inputs or outputs: a name (field 1) with
// a NUL byte is noted, since the runtime cuts it short there and no run
// could then name it.
void read_value_info(Source& src, uint64_t from, uint64_t to, const char* kind,
                     Summary& out) {
  Field f;
  for (uint64_t pos = from; read_field(src, pos, to, f); pos = f.next) {
    if (f.number != 1 || f.wire != 2 || f.length > 65536) continue;
    const unsigned char* p = src.at(f.start, f.length);
    const void* nul = p ? std::memchr(p, 0, static_cast<size_t>(f.length))
                        : nullptr;
    if (nul != nullptr && out.nul_kind == nullptr) {
      out.nul_kind = kind;
      out.nul_name.assign(reinterpret_cast<const char*>(p),
                          static_cast<const unsigned char*>(nul) - p);
    }
    return;
  }
}

// What one node contributes.
struct Node {
  std::string op, domain;
  std::vector<std::string> classes;
  bool has_classes = false;
  bool replaces_nan = false;
};

// An AttributeProto: its name (field 1) and, for the attributes read here,
// its strings (9), ints (8, packed or not) or float (2). Serializers write
// the name first, so any other attribute is left after its first field.
void read_attribute(Source& src, uint64_t from, uint64_t to, Node& node) {
  static const char* wanted[] = {"classlabels_strings", "classlabels_ints",
                                 "classlabels_int64s", "replaced_value_float"};
  std::string name;
  std::vector<std::string> strings, ints;
  bool has_float = false;
  float value = 0;
  Field f;
  for (uint64_t pos = from; read_field(src, pos, to, f); pos = f.next) {
    if (f.number == 1 && f.wire == 2) {
      if (f.length > 64 || !text(src, f, name)) return;
      if (std::none_of(std::begin(wanted), std::end(wanted),
                       [&](const char* w) { return name == w; })) {
        return;
      }
    } else if (f.number == 9 && f.wire == 2) {
      std::string label;
      if (!text(src, f, label)) return;
      strings.push_back(std::move(label));
    } else if (f.number == 8 && f.wire == 0) {
      ints.push_back(std::to_string(static_cast<int64_t>(f.value)));
    } else if (f.number == 8 && f.wire == 2) {
      const unsigned char* p = src.at(f.start, f.length);
      if (p == nullptr) return;
      uint64_t i = 0, v = 0;
      while (i < f.length && varint(p, f.length, i, v)) {
        ints.push_back(std::to_string(static_cast<int64_t>(v)));
      }
    } else if (f.number == 2 && f.wire == 5) {
      const unsigned char* p = src.at(f.start, 4);
      if (p == nullptr) return;
      // Little-endian on the wire, whatever the machine.
      const uint32_t bits =
          static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
      std::memcpy(&value, &bits, sizeof value);
      has_float = true;
    }
  }
  if (name == "classlabels_strings") {
    node.classes = std::move(strings);
    node.has_classes = true;
  } else if (name == "classlabels_ints" || name == "classlabels_int64s") {
    node.classes = std::move(ints);
    node.has_classes = true;
  } else if (name == "replaced_value_float") {
    node.replaces_nan = has_float && std::isnan(value);
  }
}

void read_node(Source& src, uint64_t from, uint64_t to, Summary& out) {
  Node node;
  Field f;
  for (uint64_t pos = from; read_field(src, pos, to, f); pos = f.next) {
    if (f.wire != 2) continue;
    if (f.number == 4 && f.length <= 4096) {
      if (!text(src, f, node.op)) return;
    } else if (f.number == 7 && f.length <= 4096) {
      if (!text(src, f, node.domain)) return;
    } else if (f.number == 5) {
      read_attribute(src, f.start, f.next, node);
    }
  }
  std::pair<std::string, std::string> op(node.domain, node.op);
  if (std::find(out.ops.begin(), out.ops.end(), op) == out.ops.end()) {
    out.ops.push_back(std::move(op));
  }
  if (node.has_classes && std::find(out.classes.begin(), out.classes.end(),
                                    node.classes) == out.classes.end()) {
    out.classes.push_back(std::move(node.classes));
  }
  if (node.domain == "ai.onnx.ml" && node.op == "Imputer" &&
      node.replaces_nan) {
    out.imputes = true;
  }
}

Summary read_model(Source& src) {
  Summary out;
  Field f;
  uint64_t pos = 0;
  bool found = false;
  while (!found && read_field(src, pos, src.size(), f)) {
    found = f.number == 7 && f.wire == 2;  // ModelProto.graph
    pos = f.next;
  }
  if (!found) return out;
  const uint64_t end = f.next;
  for (pos = f.start; read_field(src, pos, end, f); pos = f.next) {
    if (f.number == 1 && f.wire == 2) read_node(src, f.start, f.next, out);
    if ((f.number == 11 || f.number == 12) && f.wire == 2) {
      read_value_info(src, f.start, f.next, f.number == 11 ? "input" : "output",
                      out);
    }
  }
  return out;
}

}  // namespace

SEXP graph_summary(const std::string& path, SEXP bytes) {
  namespace r = tessaly::r;
  Summary summary;
  if (bytes != R_NilValue) {
    Source src(RAW_RO(bytes), static_cast<uint64_t>(XLENGTH(bytes)));
    summary = read_model(src);
  } else {
    Source src(path);
    summary = read_model(src);
  }
  if (summary.nul_kind != nullptr) {
    fail(Failure::model,
         "Cannot load the model '%s': the name of its %s \"%s...\" holds a "
         "NUL byte, where ONNX Runtime cuts it short, so that no run could "
         "name that %s. Rename it where the model is made.",
         path, summary.nul_kind, summary.nul_name, summary.nul_kind);
  }
  std::vector<std::string> domains, ops;
  for (const auto& [domain, op] : summary.ops) {
    domains.push_back(domain);
    ops.push_back(op);
  }
  Rcpp::Shield<SEXP> domain(r::strings(domains));
  Rcpp::Shield<SEXP> op(r::strings(ops));
  Rcpp::Shield<SEXP> classes(
      r::alloc(VECSXP, static_cast<R_xlen_t>(summary.classes.size())));
  for (size_t i = 0; i < summary.classes.size(); ++i) {
    SET_VECTOR_ELT(classes, static_cast<R_xlen_t>(i),
                   r::strings(summary.classes[i]));
  }
  Rcpp::Shield<SEXP> imputes(
      r::guarded([&] { return Rf_ScalarLogical(summary.imputes); }));
  return r::named_list({"domain", "op", "classes", "imputes"},
                       {domain, op, classes, imputes});
}

}  // namespace tessaly
