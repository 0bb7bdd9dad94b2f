/* The module's interface as a C host sees it: the headers compile as C, and
 * the registration table holds the served entry and then two zero entries,
 * read here the way a host reads it. Exit status 0 when all holds; each
 * failed check is named on standard error. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <string.h>

#include "FmEvent.h"
#include "pcm.h"

static int failures = 0;

static void check(int holds, const char* what) {
    if (holds) return;
    fprintf(stderr, "c_interface_test: %s\n", what);
    ++failures;
}

int main(void) {
    const cm_fm_config_t* table = NULL;
    const ElfW(Sym)* symbol = NULL;
    void* entry = NULL;
    Dl_info info;
    size_t served = 0;
    size_t size = 0;
    pin_opcode_func_t function = NULL;

    check(sizeof(pin_errbuf_t) == 64, "the error buffer is not 64 bytes");

    /* The host's walk: entries up to the first zero opcode. */
    table = fm_qv_config;
    while (table[served].opcode != 0) ++served;
    check(served == 1, "the table does not serve exactly one opcode");
    check(table[0].opcode == QV_OPCODE, "the served opcode is not QV_OPCODE");
    check(table[0].func_name != NULL && strcmp(table[0].func_name, "do_custom_opcode") == 0,
          "the served function is not named do_custom_opcode");

    /* The object the module exports holds two whole zero entries after it. */
    if (dladdr1((const void*)fm_qv_config, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == NULL) {
        check(0, "fm_qv_config is not found among the exported symbols");
    } else {
        symbol = entry;
        size = (size_t)symbol->st_size;
        check(size >= 3 * sizeof(cm_fm_config_t),
              "fm_qv_config is shorter than one entry and two zero entries");
        if (size >= 3 * sizeof(cm_fm_config_t)) {
            check(table[1].opcode == 0 && table[1].func_name == NULL, "entry 1 is not zero");
            check(table[2].opcode == 0 && table[2].func_name == NULL, "entry 2 is not zero");
        }
    }

    /* The host finds the function by the entry's text (the POSIX way to
     * take a function from dlsym). */
    *(void**)(&function) = dlsym(RTLD_DEFAULT, table[0].func_name);
    check(function != NULL && function == &do_custom_opcode,
          "the entry's name does not lead to do_custom_opcode");

    return failures == 0 ? 0 : 1;
}
