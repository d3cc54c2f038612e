// pgmrun: the command-line front end. It only calls the exported interfaces of the two libraries.
#include <cstdio>

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    std::puts("pgmrun: nothing to do yet");
    return 0;
}
