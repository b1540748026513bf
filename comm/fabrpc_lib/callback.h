// Completions are delivered through Callback objects; every closure the
// framework makes deletes itself after its one Run.
#pragma once

#include <functional>
#include <new>
#include <utility>

#include "comm/fabrpc_lib/fabrpc_api.h"

namespace ryx::rpc {

class Callback {
public:
    virtual ~Callback() = default;
    virtual void Run() = 0;
};

template <typename F>
class ClosureCallback : public Callback {
public:
    ClosureCallback(F fn, bool selfDelete) : mFn(std::move(fn)), mSelfDelete(selfDelete) {}
    void Run() override
    {
        bool selfDelete = mSelfDelete;
        mFn();
        if (selfDelete) {
            delete this;
        }
    }

private:
    F mFn;
    bool mSelfDelete;
};

// Binds f to copies of args; null when memory is short.
template <typename F, typename... Args>
Callback *NewCallback(F f, Args... args)
{
    auto bound = std::bind(f, args...);
    return new (std::nothrow) ClosureCallback<decltype(bound)>(std::move(bound), true);
}

}  // namespace ryx::rpc
