// A DLL that only the ordinary search order finds: it sits beside the test programs, never
// in the system folder (platform_test).
extern "C" __declspec(dllexport) int tavlo_planted() { return 1; }
