// glibc_versions.h - binds the module to the first glibc versions of the
// mathematics functions it calls, so that it loads on the older Linux that
// studios run (glibc 2.28, as on the VFX Reference Platform).
//
// glibc 2.29 gave exp, log and pow new symbol versions that skip the old
// error-handling wrapper; the wrapper still calls the same implementation,
// so every result is the same, and the old versions exist on every x86-64
// glibc. Include after a standard header, so that __GLIBC__ is defined.
#pragma once

#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver exp,exp@GLIBC_2.2.5");
__asm__(".symver log,log@GLIBC_2.2.5");
__asm__(".symver pow,pow@GLIBC_2.2.5");
#endif
