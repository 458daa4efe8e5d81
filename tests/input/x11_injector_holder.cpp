// An injector that types one character ("ж") on the display named by DISPLAY, prints "typed" and
// a newline, and then waits until it is killed: an agent that ends without cleaning up.
#include "platform/input_injection.h"

#include <cstdio>
#include <memory>

#include <unistd.h>

int main()
{
    std::unique_ptr<krv::InputInjection> injection = krv::openInputInjection();
    if (!injection)
        return 2;
    krv::PlatformInput const character[] = {
        krv::PlatformInput::keyboard(0x0436, krv::keyflag::kUnicode),
        krv::PlatformInput::keyboard(0x0436, krv::keyflag::kUnicode | krv::keyflag::kUp),
    };
    if (injection->sendInput(character) != 2)
        return 3;
    std::printf("typed\n");
    std::fflush(stdout);
    for (;;)
        pause();
}
