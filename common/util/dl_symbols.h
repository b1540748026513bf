// Binding function pointers to a library loaded at run time: a table of rows
// (symbol name, the slot that receives its address) bound in order. The first
// name that cannot be found ends the binding; its slot is set to null, the
// rows before it stay bound, and the caller writes its own message from the
// name and the loader's text.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <initializer_list>
#include <string>

namespace ryx::common {

class DlSymbol {
public:
    // A slot that only the binding thread reads while it is written.
    template <typename Fn>
    static DlSymbol Plain(Fn &slot, const char *name)
    {
        return DlSymbol(name, &slot, [](void *target, void *address) {
            *static_cast<Fn *>(target) = reinterpret_cast<Fn>(address);
        });
    }

    // A slot that other threads read without a lock: written with release order.
    template <typename Fn>
    static DlSymbol Published(Fn &slot, const char *name)
    {
        return DlSymbol(name, &slot, [](void *target, void *address) {
            __atomic_store_n(static_cast<Fn *>(target), reinterpret_cast<Fn>(address), __ATOMIC_RELEASE);
        });
    }

    const char *Name() const { return mName; }
    void Store(void *address) const { mStore(mSlot, address); }

private:
    using StoreFn = void (*)(void *target, void *address);
    DlSymbol(const char *name, void *slot, StoreFn store) : mName(name), mSlot(slot), mStore(store) {}

    const char *mName;
    void *mSlot;
    StoreFn mStore;
};

// The address of name in handle, or null with *error set to the loader's
// text (left empty when handle is null: nothing was loaded to ask).
inline void *LookUpDlSymbol(void *handle, const char *name, std::string *error)
{
    if (handle == nullptr) {
        error->clear();
        return nullptr;
    }
    (void)dlerror();
    void *address = dlsym(handle, name);
    if (address == nullptr) {
        const char *why = dlerror();
        *error = why != nullptr ? why : "";
    }
    return address;
}

// Binds rows in order from handle. Null when every row is bound; otherwise the
// name of the first symbol not found, with *error as LookUpDlSymbol leaves it.
inline const char *BindDlSymbols(void *handle, std::initializer_list<DlSymbol> rows, std::string *error)
{
    for (const DlSymbol &row : rows) {
        void *address = LookUpDlSymbol(handle, row.Name(), error);
        row.Store(address);
        if (address == nullptr) {
            return row.Name();
        }
    }
    return nullptr;
}

}  // namespace ryx::common
