#include "pybridge/test_hook.h"

#ifdef QUORVEL_TEST_HOOKS

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "git/git_error.h"
#include "pybridge/args.h"
#include "pybridge/binding.h"
#include "pybridge/binding_probe.h"
#include "pybridge/classes.h"
#include "pybridge/errors.h"
#include "pybridge/json_to_py.h"
#include "pybridge/scored_state_value.h"
#include "pipeline/select_render.h"
#include "render/context_json.h"
#include "resource/cancel.h"
#include "resource/env.h"
#include "types/symbol_query_error.h"

namespace quorvel::py {
namespace {

// "drop_waits" arms the next unlocked drop of a large value to wait, with
// the lock released, until another thread calls "drop_signal" (or a minute
// has passed); "drop_signalled" then tells whether that call came. A drop
// that held the lock would keep every other Python thread from making it.
struct DropWait {
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;
  bool signalled = false;
};
DropWait g_drop_wait;
constexpr auto kDropWaitLimit = std::chrono::seconds(60);

void wait_in_drop() {
  set_unlocked_drop_hook(nullptr);  // the one armed drop only
  std::unique_lock lock(g_drop_wait.mutex);
  g_drop_wait.waiting = true;
  g_drop_wait.signalled = false;
  g_drop_wait.changed.wait_for(lock, kDropWaitLimit, [] { return g_drop_wait.signalled; });
  g_drop_wait.waiting = false;
}

// True when a drop was waiting and is now signalled.
bool signal_drop() {
  std::lock_guard lock(g_drop_wait.mutex);
  if (!g_drop_wait.waiting) return false;
  g_drop_wait.signalled = true;
  g_drop_wait.changed.notify_all();
  return true;
}

constexpr Param kParams[] = {{"kind", Conv::Str, required()}, {"value", Conv::Object, required()}};
const FunctionSpec kSpec{"_test_hook", kParams};

// `value` is a str (or bytes) message for the error kinds; any object for
// "drop_unlocked", the "drop_..." wait kinds and for "no_park" (which makes the calling thread, when the
// interpreter ends it during finalization, unwind instead of being parked);
// a class name for "empty_instance"; a variable name for "read_env_unlocked";
// a PyScoredState for "context_forms"; an ask count for "cancel_at_ask".
PyRef run(const ParsedArgs& args) {
  const std::string& kind = args.str("kind");
  PyObject* value = args.object("value");
  if (kind == "drop_waits") {
    {
      std::lock_guard lock(g_drop_wait.mutex);
      g_drop_wait.signalled = false;
    }
    set_unlocked_drop_hook(wait_in_drop);
    return PyRef::borrow(Py_None);
  }
  if (kind == "drop_signal") return PyRef::borrow(signal_drop() ? Py_True : Py_False);
  if (kind == "drop_signalled") {
    std::lock_guard lock(g_drop_wait.mutex);
    return PyRef::borrow(g_drop_wait.signalled ? Py_True : Py_False);
  }
  if (kind == "no_park") {
    allow_parking_on_this_thread(false);
    return PyRef::borrow(Py_None);
  }
  if (kind == "empty_instance") {
    // An instance that holds no native value, as a changed class could make.
    const std::string name = PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : "";
    for (PyClass cls : {PyClass::ScoredState, PyClass::ProjectGraph, PyClass::QuotientGraph, PyClass::ModuleMetrics}) {
      if (name == class_name(cls)) return wrap_native(cls, nullptr);
    }
    return raise(PyExc_ValueError, "not a native class");
  }
  if (kind == "read_env_unlocked") {
    // Reads the environment as engine code does, without the lock: the
    // variable named by `value` and the whole entry list, many times over.
    const std::string name = PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : "";
    std::optional<std::string> seen = without_gil([&] {
      std::optional<std::string> last;
      for (int i = 0; i < 50; ++i) {
        last = env_text(name.c_str());
        for (const std::string& entry : environment_entries()) {
          if (entry.empty()) throw std::logic_error("empty environment entry");
        }
      }
      return last;
    });
    if (!seen) return PyRef::borrow(Py_None);
    return PyRef::steal(PyUnicode_DecodeUTF8(seen->data(), static_cast<Py_ssize_t>(seen->size()), "replace"));
  }
  if (kind == "context_forms" || kind == "context_text_lookups") {
    // The context document of a held state's default selection in its three
    // forms: the dict the surface returns, the dict of the JSON model, and
    // the JSON text; or how many texts the dict's writer looked up in its
    // table of made texts.
    auto* held = dynamic_cast<ScoredStateValue*>(native_value(value, PyClass::ScoredState));
    if (!held) return raise(PyExc_ValueError, "not a scored state");
    const ScoredState& state = *held->state;
    Result<ContextResult> result = without_gil([&]() -> Result<ContextResult> {
      if (state.scored.candidates.empty()) return render_empty_context(state);
      return select_and_render(state, std::nullopt, std::nullopt, false, selection_run_for(state));
    });
    if (!result) return error_to_py_exception(result.error());
    if (kind == "context_text_lookups") {
      PyObjectSink sink;
      if (auto ok = write_context_document(sink, *result, true, 1.0); !ok) return error_to_py_exception(ok.error());
      if (!sink.result()) return {};
      return PyRef::steal(PyLong_FromSize_t(sink.text_lookups()));
    }
    Result<Json> model = context_result_json(*result, true, 1.0);
    if (!model) return error_to_py_exception(model.error());
    std::string text;
    JsonTextSink sink(text);
    if (auto ok = write_context_document(sink, *result, true, 1.0); !ok) return error_to_py_exception(ok.error());
    PyRef forms[] = {context_result_to_py(*result, true, 1.0), json_value_to_py(*model), py_str(text)};
    for (const PyRef& form : forms)
      if (!form) return {};
    return PyRef::steal(PyTuple_Pack(3, forms[0].get(), forms[1].get(), forms[2].get()));
  }
  if (kind.starts_with("binding:")) {
    // A JSON request in, a JSON answer out (see pybridge/binding_probe.h).
    const char* text = PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : "";
    if (!text) return {};
    const std::string request = text;
    const std::string answer = without_gil([&] { return run_binding_probe(kind.substr(8), request); });
    return PyRef::steal(PyUnicode_DecodeUTF8(answer.data(), static_cast<Py_ssize_t>(answer.size()), "replace"));
  }
  if (kind == "cancel_at_ask") {
    // Arms the calling thread's token (inside CancelToken.scope) to cancel
    // itself at the `value`-th ask of the runs that hold it; returns the
    // asks that were left (armed at n, a later call tells the asks made).
    const CancelFlagPtr token = current_cancel_token();
    const unsigned long long asks = PyLong_Check(value) ? PyLong_AsUnsignedLongLong(value) : 0;
    if (PyErr_Occurred()) return {};
    if (!token || asks == 0) return raise(PyExc_ValueError, "cancel_at_ask needs a token in scope and an ask above 0");
    return PyRef::steal(PyLong_FromUnsignedLongLong(token->test_asks_left.exchange(asks)));
  }
  if (kind == "drop_unlocked") {
    // A reference dropped without the lock is queued, then applied on re-entry.
    PyRef held = PyRef::borrow(value);
    without_gil([&] { held.reset(); });
    return PyRef::borrow(Py_None);
  }
  // A bytes message is taken as it is, so tests can pass text that is not UTF-8.
  std::string message;
  if (PyBytes_Check(value)) {
    message.assign(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
  } else if (PyUnicode_Check(value)) {
    const char* text = PyUnicode_AsUTF8(value);
    if (!text) return {};
    message = text;
  }
  if (kind == "git") return error_to_py_exception(GitError::command_failed(message).to_error().with_context("outer"));
  if (kind == "git_timeout") return error_to_py_exception(GitError::timeout(7).to_error());
  if (kind == "symbol_malformed") return error_to_py_exception(SymbolQueryError::malformed(message).to_error());
  if (kind == "symbol_not_found") return error_to_py_exception(SymbolQueryError::not_found(message).to_error());
  if (kind == "chain") return error_to_py_exception(Error("inner cause").with_context(message));
  if (kind == "panic") throw std::runtime_error(message);
  if (kind == "panic_unknown") throw 42;
  if (kind == "panic_unlocked") {
    without_gil([&] { throw std::runtime_error(message); });
  }
  if (kind == "out_of_memory") throw std::bad_alloc();
  if (kind == "out_of_memory_unlocked") {
    without_gil([] { throw std::bad_alloc(); });
  }
  return raise(PyExc_ValueError, "unknown test hook kind");
}

PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return enter([&]() -> PyRef {
    const Py_ssize_t positional = PyVectorcall_NARGS(nargs);
    ParsedArgs parsed;
    if (!parse_args(kSpec, args, positional, kwnames, args + positional, parsed)) return {};
    return run(parsed);
  });
}

using FastCallWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyMethodDef kDef = {"_test_hook",
                    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(static_cast<FastCallWithKeywords>(entry))),
                    METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace

bool add_test_hook(PyObject* module) {
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return false;
  PyRef fn = PyRef::steal(PyCFunction_NewEx(&kDef, module, name.get()));
  if (!fn) return false;
  return PyObject_SetAttrString(module, "_test_hook", fn.get()) == 0;
}

}  // namespace quorvel::py

#endif
