/* A library for the Windows loader probe: its one export tells which file it is. */
__declspec(dllexport) int tavrine_probe(void) { return PROBE_VALUE; }
