#include <winsock2.h>
#include <windows.h>

// A second module that resolves names through its own import of gethostbyname, as any other
// DLL of a host would.
extern "C" __declspec(dllexport) hostent* WSAAPI probe_gethostbyname(const char* name) {
    // Not a tail call: the real function must see this module as its caller.
    hostent* volatile result = ::gethostbyname(name);
    return result;
}
