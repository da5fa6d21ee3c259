#pragma once

// The binding layer between the engine and the interpreter, shared by every
// class of the module. A class file declares its methods with it and calls the
// engine; everything that touches the interpreter's conventions lives here:
//
//  - `guarded(...)`: the one place where C++ exceptions meet the interpreter.
//    Method bodies throw instead of returning null: `PythonError` when a
//    Python exception is already set, `kavix::InternalFault` (or any other
//    std::exception) for internal faults, which become `InternalError` with a
//    report on standard error; `std::bad_alloc` ends the process.
//  - `Signature<N>` with `parse_fastcall` / `parse_tuple_dict`: argument
//    matching with the interpreter's wording for a Python-level function.
//  - `text_argument`, `real_argument`, `class_argument`: conversions with
//    the "argument '{}': {}" wrapping of TypeError.
//  - `PyClass<T>`: heap types from specifications, object creation, and the
//    borrow guards `SharedUse<T>` / `ExclusiveUse<T>` with the thread check
//    of thread-bound classes.
//  - `add_to_module`: a module attribute that is also listed in `__all__`.
//  - `MadeOnce<T>`: what the module makes once for the process on first use.
//
// Typical method:
//
//     PyObject* gt(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
//         return guarded([&] {
//             static constexpr Signature<2> sig{"Formula.gt", {"signal", "value"}};
//             const auto a = parse_fastcall(sig, args, nargs, kwnames);
//             const std::string_view signal = text_argument(a[0], "signal");
//             const double value = real_argument(a[1], "value");
//             return PyClass<Formula>::create(Formula{...});
//         });
//     }

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "binding/compat.hpp"

namespace kavix_python {

// ---------------------------------------------------------------------------
// Errors

// Thrown once a Python exception is set; `guarded` returns null for it.
struct PythonError {};

// Throws `PythonError`; a Python exception must already be set.
[[noreturn]] void throw_python_error();
// An owned (strong) reference, released when the holder goes.
class Ref {
public:
    Ref() = default;
    // Takes over `object`, which may be null.
    explicit Ref(PyObject* object) : object_(object) {}
    // Takes over `object`; a null object means an exception is set.
    static Ref checked(PyObject* object) {
        if (object == nullptr) throw_python_error();
        return Ref(object);
    }
    ~Ref() { Py_XDECREF(object_); }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

// What the module makes once for the process on first use (a class object,
// a record of interned keys), kept until the process ends. Threads that meet
// at the first use take a lock, which releases the interpreter while they
// wait (so it cannot deadlock against the interpreter's lock); one makes the
// object, the others then see that same object. Nothing else is done under
// the lock, and making runs no Python code, so no code can come back to it.
// A make that fails keeps nothing and the next use tries again. Once made, a
// use costs one load.
template <class T>
class MadeOnce {
public:
    // The object, made by `make()` (which returns null or throws on failure)
    // if this is the first use.
    template <class Make>
    T* get(Make&& make) {
        if (T* made = made_.load(std::memory_order_acquire)) [[likely]] return made;
        return make_locked(make);
    }

private:
    // Out of line: only the first uses come here, and every other use stays
    // a load and a branch where it is inlined.
    template <class Make>
    [[gnu::noinline]] T* make_locked(Make& make) {
        PyMutex_Lock(&mutex_);
        struct Unlock {
            PyMutex* mutex;
            ~Unlock() { PyMutex_Unlock(mutex); }
        } unlock{&mutex_};
        T* made = made_.load(std::memory_order_relaxed);
        if (made == nullptr) {
            made = make();
            if (made != nullptr) made_.store(made, std::memory_order_release);
        }
        return made;
    }

    std::atomic<T*> made_{nullptr};
    PyMutex mutex_{};
};

// Sets `type` with `message` and throws `PythonError`.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, const std::string& message);

// The internal-error exception class, "kavix_python.kavix_python.InternalError",
// derived from BaseException. It is not a module attribute.
PyObject* internal_error_type();
// Throws the internal fault `message` (a kavix::InternalFault), which
// `guarded` turns into `InternalError`.
[[noreturn]] void fail_internal(const char* message);
// Writes the short report to standard error and sets `InternalError` with
// `message`. Does not throw.
void set_internal_error(std::string_view message);

namespace detail {
// Maps the exception being handled (inside a catch block) to a Python error.
void translate_current_exception() noexcept;
}  // namespace detail

// Runs `body` and maps every C++ exception to the interpreter's error state.
// `body` returns a new reference (null is allowed only with an exception
// set), or an int for slots and steps that report -1 on failure.
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
    using R = decltype(body());
    try {
        return body();
    } catch (const PythonError&) {
    } catch (...) {
        detail::translate_current_exception();
    }
    if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else {
        return R(-1);
    }
}

// ---------------------------------------------------------------------------
// Argument matching

// The parameters of a method: all positional-or-keyword, the first `required`
// of them required. `name` is the operation as error messages name it
// ("Formula.gt", "Monitor.__new__"); self and cls are not parameters.
template <std::size_t N>
struct Signature {
    const char* name;
    std::array<const char*, N> params;
    std::size_t required = N;
};

// The matched arguments in parameter order: borrowed references, null for an
// optional parameter that was not given.
template <std::size_t N>
using Arguments = std::array<PyObject*, N>;

namespace detail {
void match_fastcall(const char* name, const char* const* params, std::size_t count,
                    std::size_t required, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames, PyObject** out);
void match_tuple_dict(const char* name, const char* const* params, std::size_t count,
                      std::size_t required, PyObject* args, PyObject* kwargs, PyObject** out);
}  // namespace detail

// Matches a vectorcall/fastcall argument list (METH_FASTCALL | METH_KEYWORDS).
// Errors, in the interpreter's order: an unexpected keyword or a parameter
// given twice, then surplus positional arguments, then missing ones.
template <std::size_t N>
Arguments<N> parse_fastcall(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) {
    Arguments<N> out{};
    // Every parameter by position, none by keyword: nothing to match or report.
    if (kwnames == nullptr && PyVectorcall_NARGS(nargsf) == static_cast<Py_ssize_t>(N)) {
        std::copy_n(args, N, out.begin());
        return out;
    }
    detail::match_fastcall(sig.name, sig.params.data(), N, sig.required, args, nargsf, kwnames,
                           out.data());
    return out;
}

// The same for a tuple and an optional dict of keywords (tp_new).
template <std::size_t N>
Arguments<N> parse_tuple_dict(const Signature<N>& sig, PyObject* args, PyObject* kwargs) {
    Arguments<N> out{};
    detail::match_tuple_dict(sig.name, sig.params.data(), N, sig.required, args, kwargs,
                             out.data());
    return out;
}

// The method-table entry for a METH_FASTCALL | METH_KEYWORDS function.
inline PyCFunction fastcall_method(PyCFunctionFastWithKeywords function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// ---------------------------------------------------------------------------
// Conversions

// "'{type}' object is not an instance of '{expected}'", or for None
// "'None' is not an instance of '{expected}'", as a TypeError.
[[noreturn]] void raise_not_instance(PyObject* value, const char* expected);
// Re-raises a pending TypeError as "argument '{param}': {reason}"; any other
// pending exception is left as it is. Throws `PythonError`.
[[noreturn]] void raise_argument_error(const char* param);

namespace detail {
double convert_real(PyObject* value);
double convert_real_argument(PyObject* value, const char* param);
}  // namespace detail

// A `str` (or subclass) as its UTF-8 text; the view lives as long as `value`.
// Without the argument prefix: the bare TypeError reason, and the encoding
// error of an unpaired surrogate unchanged.
std::string_view text_value(PyObject* value);
// The interpreter's float conversion; its errors pass unchanged. A `float`
// is read in place.
inline double real_value(PyObject* value) {
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    return detail::convert_real(value);
}

// The same, as an argument of a call: TypeError gets the "argument" prefix.
std::string_view text_argument(PyObject* value, const char* param);
inline double real_argument(PyObject* value, const char* param) {
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    return detail::convert_real_argument(value, param);
}

namespace detail {
// The entry of `dict` after `*pos` in new references, or false at the end.
// When the interpreter runs without its global lock, another thread may
// change the dict at any time, so the entry is read and its references taken
// under the dict's own lock. With the global lock the section is empty:
// nothing can run between the read and the taking.
inline bool next_dict_item(PyObject* dict, Py_ssize_t* pos, Ref& key, Ref& value) {
    bool found;
    Py_BEGIN_CRITICAL_SECTION(dict);
    PyObject* borrowed_key;
    PyObject* borrowed_value;
    found = PyDict_Next(dict, pos, &borrowed_key, &borrowed_value) != 0;
    if (found) {
        key = Ref(Py_NewRef(borrowed_key));
        value = Ref(Py_NewRef(borrowed_value));
    }
    Py_END_CRITICAL_SECTION();
    return found;
}
}  // namespace detail

// Visits the entries of a dict (or subclass) in its iteration order, calling
// `visit(key, value)` with references held for the call. Reading a dict that
// changes meanwhile (by the visits themselves, or by another thread) is an
// internal fault: "dictionary changed size during iteration" when its size
// changes, "dictionary keys changed during iteration" when it yields more
// entries than it had at the start.
template <class F>
void for_each_dict_item(PyObject* dict, F&& visit) {
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    Py_ssize_t remaining = size;
    Py_ssize_t pos = 0;
    for (;;) {
        if (PyDict_GET_SIZE(dict) != size) {
            fail_internal("dictionary changed size during iteration");
        }
        Ref key;
        Ref value;
        if (!detail::next_dict_item(dict, &pos, key, value)) return;
        if (remaining == 0) fail_internal("dictionary keys changed during iteration");
        --remaining;
        visit(key.get(), value.get());
    }
}

// Every C++ number handed to Python.
PyObject* new_float(double value);
PyObject* new_text(std::string_view text);
PyObject* new_bool(bool value);
PyObject* new_none();

// ---------------------------------------------------------------------------
// Threads

// A small number identifying the calling thread, unique for the process.
std::uint64_t current_thread_id();

// The internal fault for a call on a thread-bound object from another thread.
[[noreturn]] void fail_unsendable(const char* native_path, std::uint64_t owner);

// ---------------------------------------------------------------------------
// Classes

// What a class file declares about its class. The native record `T` provides
// `static const ClassSpec& spec()` and, for a class bound to the thread that
// created each object, `static constexpr const char* native_path`
// ("kavix_python::PyVariables"), known at compile time so that the checks of
// the other classes cost nothing.
struct ClassSpec {
    const char* name;  // class name; the full name is "kavix_python.kavix_python.<name>"
    const char* doc = nullptr;  // class documentation, or none
    PyMethodDef* methods = nullptr;
    PyGetSetDef* getset = nullptr;
    newfunc new_object = nullptr;  // none: the class cannot be instantiated from Python
    reprfunc str = nullptr;
    reprfunc repr = nullptr;
};

// The memory layout of every object of the module: the interpreter's header,
// the borrow flag, the creating thread and the native record.
template <class T>
struct Instance {
    PyObject_HEAD
    // 0 free, n > 0 in shared use by n calls, -1 in exclusive use.
    int borrow;
    std::uint64_t owner_thread;
    alignas(T) unsigned char storage[sizeof(T)];

    T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

namespace detail {
PyTypeObject* make_class(const ClassSpec& spec, std::size_t basic_size, destructor dealloc);
void report_unsendable_drop(const char* native_path);

// The memory blocks of a few released objects of one class, for the next
// objects of the class to take again. The interpreter's lock guards them, and
// they all come from its allocator: the module runs in the main interpreter
// alone. Without that lock (a free-threaded interpreter) every block goes
// back to the allocator.
template <bool ENABLED>
class BlockPool {
public:
    // A kept block, or null.
    void* take() {
        if constexpr (ENABLED) {
            if (count_ > 0) return blocks_[--count_];
        }
        return nullptr;
    }
    // Keeps `block` unless the pool is full.
    bool keep(void* block) {
        if constexpr (ENABLED) {
            if (count_ < CAPACITY) {
                blocks_[count_++] = block;
                return true;
            }
        }
        (void)block;
        return false;
    }

private:
#ifdef Py_GIL_DISABLED
    static constexpr std::size_t CAPACITY = 0;
#else
    static constexpr std::size_t CAPACITY = 8;
#endif
    void* blocks_[CAPACITY > 0 ? CAPACITY : 1] = {};
    std::size_t count_ = 0;
};
}  // namespace detail

template <class T>
class PyClass {
public:
    using Object = Instance<T>;

    // The record's native path, or null for a class that is not thread-bound.
    static constexpr const char* native_path() {
        if constexpr (requires { T::native_path; }) {
            return T::native_path;
        } else {
            return nullptr;
        }
    }
    static constexpr bool thread_bound = native_path() != nullptr;

    // The class object: made from `T::spec()` on first use, then kept for the
    // life of the process. Throws `PythonError` when it cannot be made.
    static PyTypeObject* type() {
        static constinit MadeOnce<PyTypeObject> made;
        return made.get([] { return detail::make_class(T::spec(), sizeof(Object), &dealloc); });
    }

    // A new object of the class owning `value` (a new reference).
    static PyObject* create(T value) {
        PyTypeObject* cls = type();
        PyObject* self = cls->tp_alloc(cls, 0);
        if (self == nullptr) throw_python_error();
        init(self, std::move(value));
        return self;
    }

    // A new object of the class (a new reference) whose native record the
    // caller builds in `object(self)->storage` at once, without throwing,
    // before anything else can see the object: no moves of the record, and
    // no thread lookup for a class that is not thread-bound. Nothing is
    // zeroed, and a class whose record says `reuses_blocks` takes the block
    // of an object released before, so that an object made per call costs no
    // allocation.
    static PyObject* allocate() {
        PyTypeObject* cls = type();
        void* block = pool().take();
        if (block == nullptr) {
            block = PyObject_Malloc(static_cast<std::size_t>(cls->tp_basicsize));
            if (block == nullptr) {
                PyErr_NoMemory();
                throw_python_error();
            }
        }
        PyObject* self = PyObject_Init(static_cast<PyObject*>(block), cls);
        Object* obj = object(self);
        obj->borrow = 0;
        obj->owner_thread = thread_bound ? current_thread_id() : 0;
        return self;
    }

    // Fills an object that tp_alloc made for `cls` (from a tp_new).
    static void init(PyObject* self, T value) {
        Object* obj = object(self);
        obj->borrow = 0;
        obj->owner_thread = current_thread_id();
        new (obj->storage) T(std::move(value));
    }

    static bool check(PyObject* value) {
        return PyType_IsSubtype(Py_TYPE(value), type()) != 0;
    }

    static Object* object(PyObject* self) { return reinterpret_cast<Object*>(self); }

    // The thread check of thread-bound classes; an internal fault otherwise.
    static void check_thread(PyObject* self) {
        if constexpr (thread_bound) {
            const std::uint64_t owner = object(self)->owner_thread;
            if (owner != current_thread_id()) fail_unsendable(native_path(), owner);
        }
    }

private:
    // On the creating thread the native record is destroyed. A thread-bound
    // object released on another thread keeps its record (its contents are
    // not ours to touch there) and the unraisable hook reports the fault.
    static void dealloc(PyObject* self) {
        Object* obj = object(self);
        if (thread_bound && obj->owner_thread != current_thread_id()) {
            detail::report_unsendable_drop(native_path());
        } else {
            obj->value().~T();
        }
        release_block(self);
    }

    // Frees the memory of an object whose record is gone.
    static void release_block(PyObject* self) {
        PyTypeObject* cls = Py_TYPE(self);
        if (!pool().keep(self)) cls->tp_free(self);
        Py_DECREF(cls);
    }

    static constexpr bool reuses_blocks() {
        if constexpr (requires { T::reuses_blocks; }) {
            return T::reuses_blocks;
        } else {
            return false;
        }
    }

    static detail::BlockPool<reuses_blocks()>& pool() {
        static constinit detail::BlockPool<reuses_blocks()> blocks;
        return blocks;
    }
};

// Shared use of an object for the guard's lifetime: the thread check, then
// the borrow flag ("Already mutably borrowed" while in exclusive use).
template <class T>
class SharedUse {
public:
    explicit SharedUse(PyObject* self) : obj_(PyClass<T>::object(self)) {
        if (thread_bound()) {
            PyClass<T>::check_thread(self);
            if (obj_->borrow < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
            ++obj_->borrow;
        } else if (shared_count().fetch_add(1, std::memory_order_relaxed) < 0) {
            shared_count().fetch_sub(1, std::memory_order_relaxed);
            raise(PyExc_RuntimeError, "Already mutably borrowed");
        }
    }
    ~SharedUse() {
        if (obj_ == nullptr) return;
        if (thread_bound()) {
            --obj_->borrow;
        } else {
            shared_count().fetch_sub(1, std::memory_order_relaxed);
        }
    }
    // A moved-from guard holds nothing (so guards fit in std::optional).
    SharedUse(SharedUse&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    SharedUse& operator=(SharedUse&&) = delete;
    SharedUse(const SharedUse&) = delete;
    SharedUse& operator=(const SharedUse&) = delete;

    T& operator*() const { return obj_->value(); }
    T* operator->() const { return &obj_->value(); }

private:
    static constexpr bool thread_bound() { return PyClass<T>::thread_bound; }
    // An object that is not thread-bound may be used by several threads at
    // once when the interpreter runs without its global lock, so its count is
    // changed atomically.
    std::atomic_ref<int> shared_count() const { return std::atomic_ref<int>(obj_->borrow); }

    typename PyClass<T>::Object* obj_;
};

// Exclusive use of an object for the guard's lifetime: the thread check,
// then the borrow flag ("Already borrowed" while in any other use). Only
// thread-bound classes take exclusive use.
template <class T>
class ExclusiveUse {
public:
    explicit ExclusiveUse(PyObject* self) : obj_(PyClass<T>::object(self)) {
        PyClass<T>::check_thread(self);
        if (obj_->borrow != 0) raise(PyExc_RuntimeError, "Already borrowed");
        obj_->borrow = -1;
    }
    ~ExclusiveUse() {
        if (obj_ != nullptr) obj_->borrow = 0;
    }
    ExclusiveUse(ExclusiveUse&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    ExclusiveUse& operator=(ExclusiveUse&&) = delete;
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;

    T& operator*() const { return obj_->value(); }
    T* operator->() const { return &obj_->value(); }

private:
    typename PyClass<T>::Object* obj_;
};

// An argument that must be an object of class `T` (named `expected` in the
// error, e.g. "Formula"), taken in shared use.
template <class T>
SharedUse<T> class_argument(PyObject* value, const char* param, const char* expected) {
    if (value == nullptr || !PyClass<T>::check(value)) {
        try {
            raise_not_instance(value, expected);
        } catch (const PythonError&) {
            raise_argument_error(param);
        }
    }
    return SharedUse<T>(value);
}

// ---------------------------------------------------------------------------
// Modules

// Appends `name` to the module's `__all__` (created as an empty list on first
// use; a non-list is a TypeError), then sets the attribute to `value`
// (borrowed). Throws `PythonError`.
void add_to_module(PyObject* module, const char* name, PyObject* value);

}  // namespace kavix_python
