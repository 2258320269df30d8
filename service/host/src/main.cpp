// TavrixKIVM710: the camera service program.

#include <string>

#include "platform/process.h"
#include "platform/strings.h"
#include "service/host/ServiceModule.h"

HX_VERSION_STRINGS("040904b0", "2.1.24.3501");

int main(int argc, char** argv) {
    // The command line as the platform hands it: the arguments after the program path, and the whole
    // line with the path quoted.
    std::u16string arguments;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) arguments += u' ';
        arguments += platform::toUtf16(argv[i]);
    }
    const std::u16string full =
        u"\"" + platform::toUtf16(argc > 0 ? argv[0] : "") + u"\"" + (arguments.empty() ? u"" : u" " + arguments);
    return ServiceProgramMain(arguments, full, 1);
}
