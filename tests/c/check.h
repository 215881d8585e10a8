/* SPDX-License-Identifier: MIT */
/* The C test programs' one check: counts passes and failures and names each failed
 * condition on stderr; the program prints "N passed, M failed" at its end. */
#ifndef TARVIK_TESTS_C_CHECK_H
#define TARVIK_TESTS_C_CHECK_H

#include <stdio.h>

static int passed = 0;
static int failed = 0;

#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (condition) {                                                                  \
            ++passed;                                                                     \
        } else {                                                                          \
            ++failed;                                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
        }                                                                                 \
    } while (0)

#endif /* TARVIK_TESTS_C_CHECK_H */
