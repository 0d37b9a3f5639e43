// The table of requests (request.h): each kind's fields, its form as
// messages write it, and what answers it.
#include "request.h"

#include "batches.h"
#include "handles.h"
#include "output_memory.h"
#include "run.h"
#include "value.h"

#include <cstring>

namespace tessaly {

namespace {

// One row of the table. `kind` and the first of `fields` may differ: a "run" request begins with
// the name "session". Names not filled in are null, and check_fields stops at the first null, so
// at least one slot must stay empty; the session kind uses 12 of the 13.
struct RequestKind {
  const char* kind;  // as messages name it
  const char* form;  // as messages write it
  // Its fields' names: the first `fixed` in this order, the first of them
  // the kind's first name; the rest optional, by name, each at most once.
  const char* fields[13];
  int fixed;
  // Null for the session kind, which is kept out of `kinds` so that answer_request can't call it.
  SEXP (*answer)(SEXP request);
};

// The outer check covers only the name "as_values", so the run request inside is checked here, by
// request_of. Its type is tested first so that a non-list is refused in the words of as_values,
// not of run.
SEXP as_values(SEXP request) {
  SEXP run = VECTOR_ELT(request, 0);
  if (TYPEOF(run) != VECSXP) {
    refuse_request("as_values", "it holds no run request");
  }
  return run_request(request_of("run", run), true);
}

// The answering functions read fixed fields by position (run_request takes the feeds from element
// 1), so the order of a kind's fixed names must match those reads. First names must differ between
// rows, as answer_request takes the first match.
const RequestKind kinds[] = {
    {"run",
     "list(session, feeds, shapes, outputs, integer64), then by name any of "
     "run_options, frame, rows and bound",
     {"session", "feeds", "shapes", "outputs", "integer64", "run_options",
      "frame", "rows", "bound"},
     5,
     [](SEXP request) { return run_request(request, false); }},
    {"run_value",
     "list(run_value = <session handle>, value = <ort_value>, input = "
     "<name>, output = <name>)",
     {"run_value", "value", "input", "output"},
     4,
     run_value},
    {"as_values",
     "list(as_values = <run request>)",
     {"as_values"},
     1,
     as_values},
    {"close",
     "list(close = <session handle>)",
     {"close"},
     1,
     [](SEXP request) {
       close_session(VECTOR_ELT(request, 0));
       release_free_blocks();
       // R's NULL, not nullptr: ort_run takes nullptr to mean "not a request" and would go on to
       // the one-array run.
       return R_NilValue;
     }},
    {"profile_end",
     "list(profile_end = <session handle>)",
     {"profile_end"},
     1,
     [](SEXP request) { return end_profiling(VECTOR_ELT(request, 0)); }},
    {"share",
     "list(share = <session handle>, owner = <R session object>)",
     {"share", "owner"},
     2,
     [](SEXP request) {
       return share_session(VECTOR_ELT(request, 0), VECTOR_ELT(request, 1));
     }},
    {"cut",
     "list(cut = <named list of feeds>, rows = c(first, count))",
     {"cut", "rows"},
     2,
     cut_request},
    {"bind",
     "list(bind = <list of parts>, rows = <the rows of each>)",
     {"bind", "rows"},
     2,
     bind_request},
    {"value",
     "list(value = <R data>, type = <element type>, shape = <dims>)",
     {"value", "type", "shape"},
     3,
     make_value},
    {"as_r",
     "list(as_r = <ort_value>, integer64 = <TRUE or FALSE>)",
     {"as_r", "integer64"},
     2,
     value_as_r},
    {"usable", "list(usable = <ort_value>)", {"usable"}, 1, value_usable},
    {"value_memory",
     "list(value_memory = NULL)",
     {"value_memory"},
     1,
     [](SEXP) { return value_memory(); }},
    {"collect",
     "list(collect = <TRUE to begin, FALSE to end>)",
     {"collect"},
     1,
     [](SEXP request) -> SEXP {
       SEXP begin = VECTOR_ELT(request, 0);
       // The length is tested before the element is read, so logical(0) is refused without reading
       // past its end.
       if (TYPEOF(begin) != LGLSXP || XLENGTH(begin) != 1 ||
           LOGICAL_RO(begin)[0] == NA_LOGICAL) {
         refuse_request("collect", "it is not TRUE or FALSE");
       }
       if (!LOGICAL_RO(begin)[0]) {
         end_collection();
         return R_NilValue;
       }
       const bool due = begin_collection();
       return r::guarded([&] { return Rf_ScalarLogical(due); });
     }},
    {"output_memory",
     "list(output_memory = NULL)",
     {"output_memory"},
     1,
     [](SEXP) { return output_memory(); }},
};

// The session routine's one kind.
const RequestKind session_kind = {
    "session",
    "list(env), then by name any of session, bytes, log_level, profile, "
    "optimized_model, free_dims, free_dim_denotations, config, custom_ops, "
    "expect and allow_spinning",
    {"env", "session", "bytes", "log_level", "profile", "optimized_model",
     "free_dims", "free_dim_denotations", "config", "custom_ops", "expect",
     "allow_spinning"},
    1,
    nullptr};

// Gives nullptr for an unknown kind. request_of and refuse_request dereference the result at once,
// so they must be passed a kind from the table or "session".
const RequestKind* kind_named(const char* kind) {
  for (const RequestKind& k : kinds) {
    if (std::strcmp(k.kind, kind) == 0) return &k;
  }
  return std::strcmp(kind, session_kind.kind) == 0 ? &session_kind : nullptr;
}

[[noreturn]] void refuse(const RequestKind& k, const std::string& problem) {
  // "u" is left out because the one kind that begins with it, "usable", is said with a consonant:
  // "A usable request".
  const bool vowel = std::strchr("aeio", k.kind[0]) != nullptr;
  fail(Failure::bad_argument, "%s %s request is %s: %s.", vowel ? "An" : "A",
       k.kind, k.form, problem);
}

// A missing name reads as "", the same as an empty one. The text belongs to the R string, so it
// lasts only as long as `names` does.
const char* field_name(SEXP names, R_xlen_t i) {
  SEXP name = STRING_ELT(names, i);
  return name == NA_STRING ? "" : CHAR(name);
}

// Checks that `request`, a list whose first name is k's, has k's fields.
void check_fields(const RequestKind& k, SEXP request) {
  // Callers make sure the names are a character vector first: answer_request by having matched the
  // first name, request_of by testing the type.
  SEXP names = Rf_getAttrib(request, R_NamesSymbol);
  const R_xlen_t n = XLENGTH(request);
  for (int i = 0; i < k.fixed; ++i) {
    // Tested before the name is read, so a short list is reported as lacking a field. In a run
    // request, "shapes" in second place gives: field 2 is "shapes", not "feeds".
    if (i >= n) {
      refuse(k, tfm::format("it has no field \"%s\"", k.fields[i]));
    }
    if (std::strcmp(field_name(names, i), k.fields[i]) != 0) {
      refuse(k, tfm::format("field %d is \"%s\", not \"%s\"", i + 1,
                            field_name(names, i), k.fields[i]));
    }
  }
  for (R_xlen_t i = k.fixed; i < n; ++i) {
    const char* name = field_name(names, i);
    bool known = false;
    // For a kind without optional fields this starts at the null, so any extra field is refused.
    for (const char* const* f = k.fields + k.fixed; *f != nullptr; ++f) {
      known = known || std::strcmp(*f, name) == 0;
    }
    if (!known && name[0] == '\0') {
      refuse(k, tfm::format("field %d has no name", static_cast<int>(i + 1)));
    }
    if (!known) {
      refuse(k, tfm::format("field %d, \"%s\", is not one of its fields",
                            static_cast<int>(i + 1), name));
    }
    // Starting after the fixed fields is enough: a fixed name repeated here, such as a second
    // "feeds", was already refused above as unknown.
    for (R_xlen_t j = k.fixed; j < i; ++j) {
      if (std::strcmp(field_name(names, j), name) == 0) {
        refuse(k, tfm::format("it has \"%s\" twice", name));
      }
    }
  }
}

// The first name of `x`, a list; "" when it has none.
const char* first_name(SEXP x) {
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  return TYPEOF(names) == STRSXP && XLENGTH(x) > 0 ? field_name(names, 0) : "";
}

}  // namespace

SEXP answer_request(SEXP first) {
  if (TYPEOF(first) != VECSXP) return nullptr;
  const char* name = first_name(first);
  for (const RequestKind& k : kinds) {
    // Matched on the first field's name, not on `kind`, so a list that begins with "run" is of no
    // known kind.
    if (std::strcmp(name, k.fields[0]) == 0) {
      // Checks names and count only; what the fields hold is left to the answering function.
      check_fields(k, first);
      // A value can be made before any session is.
      ensure_api();
      return k.answer(first);
    }
  }
  std::string known;
  for (const RequestKind& k : kinds) {
    known += std::string(known.empty() ? "\"" : ", \"") + k.fields[0] + "\"";
  }
  fail(Failure::bad_argument,
       "A request is a named list whose first name says its kind, one of %s; "
       "this one's is \"%s\".",
       known, name);
}

SEXP request_of(const char* kind, SEXP x) {
  const RequestKind& k = *kind_named(kind);
  if (TYPEOF(x) != VECSXP) refuse(k, "this one is not a list");
  // check_fields reads the names as strings, so a list without any must be turned away before it.
  if (TYPEOF(Rf_getAttrib(x, R_NamesSymbol)) != STRSXP) {
    refuse(k, "this one has no names");
  }
  check_fields(k, x);
  return x;
}

// A non-list gives R's NULL here, where answer_request gives nullptr.
SEXP session_request(SEXP first) {
  if (TYPEOF(first) != VECSXP) return R_NilValue;
  return request_of(session_kind.kind, first);
}

void refuse_request(const char* kind, const std::string& problem) {
  refuse(*kind_named(kind), problem);
}

}  // namespace tessaly
