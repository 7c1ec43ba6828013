// Initialises libgcrypt for the whole process before any library's constructor runs.
//
// ostra uses no libgcrypt itself, but FFmpeg (under OpenCV's video capture) links libssh, whose
// constructor initialises libgcrypt with a locked secure-memory pool unless the program has
// done so already. Where locking is refused (no memory-lock allowance: a service under a lower
// RLIMIT_MEMLOCK, a container), libgcrypt then writes "Warning: using insecure memory!" at every
// start. The program decides: nothing of ostra's is kept in libgcrypt's secure memory, so the
// pool is switched off and initialisation marked finished; libssh sees that and leaves it.
//
// An executable's .preinit_array runs before the initialisers of every shared library it loads,
// which an ordinary constructor cannot promise. It runs on the only thread there is.
#include <gcrypt.h>

namespace {

void initialise_libgcrypt(int, char**, char**) {
  if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
  gcry_check_version(nullptr);
  gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const preinit_libgcrypt)(int, char**, char**) =
    initialise_libgcrypt;

}  // namespace
