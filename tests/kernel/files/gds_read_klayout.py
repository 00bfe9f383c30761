# Times KLayout reading one GDSII file, for the GDSII read benchmark (files_gds_read_bench), which
# runs it between its own reads of the same file:
#   klayout -b -r gds_read_klayout.py -rd gds=<file>
# Prints one line: "klayout_read seconds=<s> shapes=<n> cells=<n> peak_mib=<MiB>", where peak is
# the resident memory the read added at its highest (the process's peak is reset first). KLayout
# is a test-only tool; the setup script does not install it.
import time

import pya


def resident_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


try:
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # restart the peak resident size from the current one
except OSError:
    pass
before = resident_kib("VmRSS")
start = time.perf_counter()
layout = pya.Layout()
layout.read(gds)  # noqa: F821 (given on the command line with -rd)
seconds = time.perf_counter() - start
peak = resident_kib("VmHWM") - before
shapes = 0
for cell in layout.each_cell():
    for layer in layout.layer_indexes():
        shapes += cell.shapes(layer).size()
    shapes += cell.child_instances()
print("klayout_read seconds=%.6f shapes=%d cells=%d peak_mib=%.1f" % (seconds, shapes, layout.cells(), peak / 1024.0))
