/* A small library that the tests load at run time. */
int test_plugin_answer(void) { return 42; }
