#include <cstdio>

int main(int argc, char**)
{
    std::fprintf(stderr, "Использование: Korvane [--agent | --console-agent | --show] | ws://127.0.0.1:ПОРТ [--profile=ИМЯ]\n");
    return argc > 1 ? 2 : 0;
}
