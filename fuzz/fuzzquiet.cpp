// Linked into every harness: the code under test logs what it refuses, and a line per input
// would cost more than the parsing and bury libFuzzer's own output.
#include <QtGlobal>

namespace {

void discardMessage(QtMsgType, const QMessageLogContext &, const QString &) { }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler(discardMessage);
    return 0;
}
