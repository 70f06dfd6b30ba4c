/* libtessarn.so is made of whole static archives; a shared library needs at least one source. */
typedef int tessarn_export_anchor_unused;
