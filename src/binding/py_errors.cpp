/*
 * Turns the boundary's errors into texts and into the Python exception the caller sees.
 * PyException::fetch captures a Python exception as display text, and for one outside Exception
 * also moves it into the call's waiting slot, so it still ends the call unchanged. The error
 * variants render their texts by nesting each cause under a heading. raised_as then picks
 * MemoryError or RuntimeError and a heading, and both raise, which sets the exception, and
 * exception_text, which builds its display as text, go through that one choice, so the two agree.
 * abort_exception_type is null until init_abort_exception has succeeded.
 */
#include "binding/py_errors.hpp"

#include <optional>

#include "core/format.hpp"
#include "core/overload.hpp"
#include "binding/pending_exception.hpp"

namespace mirvon::py {

namespace {

// Null until init_abort_exception succeeds; after that the init returns early.
PyObject* abort_type = nullptr;

// The whole text of a str, embedded NULs included; code points that UTF-8
// cannot carry (lone surrogates) as backslash escapes. Nothing when it is
// not a str.
std::optional<std::string> whole_text(PyObject* s) {
    // s is null when str() failed in fetch; the caller then writes its fixed failure text.
    if (s == nullptr || !PyUnicode_Check(s)) return std::nullopt;
    Py_ssize_t size = 0;
    // The size comes back with the bytes, so embedded NULs survive the copy.
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(s, &size))
        return std::string(utf8, static_cast<std::size_t>(size));
    // The failed UTF-8 conversion left an exception; one that is not ordinary goes on to
    // keep_pending_exception and no text is returned.
    if (!clear_ordinary_exception()) return std::nullopt;
    PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace"));
    if (!bytes) {
        clear_ordinary_exception();
        return std::nullopt;
    }
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// The type's __name__, read without running any code: a class defined in
// Python keeps its own name (dots included), a built-in type the part of
// its C-level name after the module.
std::string type_name(PyTypeObject* type) {
    // When the heap type's name cannot be read as text, the C-level name below is used instead.
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE))
        if (auto name = whole_text(reinterpret_cast<PyHeapTypeObject*>(type)->ht_name)) return *name;
    std::string name = type->tp_name;
    // Example: a tp_name of "collections.OrderedDict" gives "OrderedDict"; a name with no dot is
    // kept whole.
    if (auto dot = name.rfind('.'); dot != std::string::npos) name.erase(0, dot + 1);
    return name;
}

}  // namespace

PyException PyException::fetch() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
    // With nothing set, the display is a fixed SystemError text.
    if (!t) return PyException{"SystemError: no exception was set"};
    if (!is_ordinary_exception(t.get())) {
        // Shown in the error text as well, but the call ends with the exception itself.
        Py_INCREF(t.get());
        Py_XINCREF(v.get());
        Py_XINCREF(trace.get());
        PyErr_Restore(t.get(), v.get(), trace.get());
        keep_pending_exception();
    }
    // Example: ValueError("bad rate") gives "ValueError: bad rate"; with no value the text after
    // ": " is empty.
    std::string display = type_name(reinterpret_cast<PyTypeObject*>(t.get())) + ": ";
    PyRef s = PyRef::steal(v ? PyObject_Str(v.get()) : PyUnicode_FromString(""));
    // A failing str() is cleared when ordinary; s stays null and the fixed failure text is used.
    if (!s) clear_ordinary_exception();
    if (auto text = whole_text(s.get()))
        display += *text;
    else
        display += "<exception str() failed>";
    return PyException{std::move(display)};
}

std::string type_check_detail(PyObject* value, const char* expected) {
    // tp_name is used whole here, module prefix included, unlike type_name.
    return std::string("'") + Py_TYPE(value)->tp_name + "' object cannot be converted to '" + expected + "'";
}

// Causes nest: an Expression whose cause is an Asset reads as the expression heading, a newline,
// the asset heading, a newline, then the asset's own text.
std::string PyParseError::text() const {
    return std::visit(
        Overload{
            [](const Python& e) { return e.exception.display; },
            [](const Asset& e) { return "Error while parsing Asset, caused by \n" + e.cause.text(); },
            [](const Expression& e) {
                return "Error while parsing expression '" + e.name + "', caused by \n" + e.cause->text();
            },
            [](const InvalidValue& e) {
                return "Invalid value '" + e.value + "' for key '" + e.key + "'";
            },
            [](const MissingKey& e) { return "Py Dictionary is missing key '" + e.key + "'"; },
            [](const WrongType& e) {
                return "Error in value of " + e.key + ", likely incorrect type. caused by \n" + e.detail;
            },
            [](const Message& e) { return e.text; },
        },
        v);
}

std::string PyTimeTableError::text() const {
    return "Error while parsing Timetable, caused by \n" +
           std::visit([](const auto& e) { return e.text(); }, v);
}

std::string PyExecError::text() const {
    return std::visit(
        Overload{
            [](const Python& e) { return e.exception.display; },
            [](const WrongType& e) { return "Error in found value, likely incorrect type: " + e.detail; },
            [](const Method& e) {
                return "Error in Python method '" + e.method + "', caused by \n" + e.exception.display;
            },
            [](const Execution& e) { return "Error in Python execution:\n" + e.detail; },
        },
        v);
}

namespace {

// The exception a failure is raised as.
struct Raised {
    bool out_of_memory;  // MemoryError, else RuntimeError
    std::string message;
    std::string text() const {
        return (out_of_memory ? "MemoryError: " : "RuntimeError: ") + backslash_replaced_utf8(message);
    }
};

Raised raised_as(const ModelError& e) {
    // Only an out-of-memory model error keeps its bare text and becomes MemoryError; every other
    // model error gets the evaluation heading.
    if (const auto* refused = std::get_if<ModelError::OutOfMemory>(&e.v)) return {true, refused->text};
    return {false, "Error during model evaluation, caused by\n" + e.text()};
}
Raised raised_as(const PyParseError& e) { return {false, "Error while parsing Dataset, caused by\n" + e.text()}; }
// A timetable error already carries its own heading from PyTimeTableError::text.
Raised raised_as(const PyTimeTableError& e) { return {false, e.text()}; }

PyObject* raise(const Raised& r) {
    // Names from the caller's data may hold bytes that are not UTF-8.
    PyRef message = PyRef::steal(
        PyUnicode_DecodeUTF8(r.message.data(), static_cast<Py_ssize_t>(r.message.size()), "backslashreplace"));
    // If decoding fails, that failure's exception stays set instead, and the call still returns
    // null.
    if (message) PyErr_SetObject(r.out_of_memory ? PyExc_MemoryError : PyExc_RuntimeError, message.get());
    return nullptr;
}

}  // namespace

PyObject* raise(const ModelError& e) { return raise(raised_as(e)); }
PyObject* raise(const PyParseError& e) { return raise(raised_as(e)); }
PyObject* raise(const PyTimeTableError& e) { return raise(raised_as(e)); }

std::string exception_text(const ModelError& e) { return raised_as(e).text(); }
std::string exception_text(const PyParseError& e) { return raised_as(e).text(); }
std::string exception_text(const PyTimeTableError& e) { return raised_as(e).text(); }
std::string abort_exception_text(const char* what) { return "EngineAbort: " + backslash_replaced_utf8(what); }
// The message is empty, as for a MemoryError raised without an argument.
std::string no_memory_exception_text() { return "MemoryError: "; }

bool init_abort_exception() {
    // A second module initialisation reuses the class instead of creating another with the same
    // name.
    if (abort_type != nullptr) return true;
    abort_type = PyErr_NewExceptionWithDoc(
        "_mirvon.EngineAbort",
        "Raised when the engine stops on a broken invariant or a fixed-message abort. "
        "Derived from BaseException so that handlers of Exception do not swallow it.",
        PyExc_BaseException, nullptr);
    return abort_type != nullptr;
}

PyObject* abort_exception_type() { return abort_type; }

}  // namespace mirvon::py
