// Scoped holders of a lock: taken by the constructor, released when the
// holder leaves scope, on every path. unlock() releases early, for code
// whose tail must run without the lock; the destructor then does nothing.
#pragma once

template <typename Lock, void (*Acquire)(Lock*), void (*Release)(Lock*)>
class scoped_lock {
  public:
    explicit scoped_lock(Lock* l) : l_(l) { Acquire(l_); }
    ~scoped_lock() {
        if (l_) Release(l_);
    }
    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;

    void unlock() {
        Release(l_);
        l_ = nullptr;
    }

  private:
    Lock* l_;
};
