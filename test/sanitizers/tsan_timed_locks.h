// Forced into every file of the ThreadSanitizer build (scripts/lib/workspace.sh), never into the product.
// libstdc++ 12 locks a std::timed_mutex with a deadline on the steady clock (try_lock_for) through
// pthread_mutex_clocklock, which GCC 12's ThreadSanitizer does not intercept: it never sees that
// lock taken and reports its unlock as "unlock of an unlocked mutex". Without this macro libstdc++
// takes the same lock through pthread_mutex_timedlock, which the tool does see.
#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
