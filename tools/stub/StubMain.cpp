// The update package's stub: unpacks the archive appended to its own file.
#include "StubSystem.h"
#include "Stub.h"

int main(int argc, char** argv) {
    korv::pack::StartUp();
    return korv::pack::RunStub(korv::pack::Arguments(argc, argv), korv::pack::ProgramName());
}
