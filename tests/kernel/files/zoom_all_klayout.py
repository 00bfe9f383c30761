# Times KLayout's zoom fit and redraw of one GDSII file in a 1600 x 1000 view, for the open
# estimate benchmark (files_open_estimate_bench), which runs it beside its own zoom all:
#   klayout -b -r zoom_all_klayout.py -rd input=<file> -rd output=<text file>
# Writes the median of five in seconds of CPU to the output file. KLayout is a test-only tool;
# the setup script does not install it.
import time

import pya

view = pya.LayoutView()
view.load_layout(input, True)  # noqa: F821 (given on the command line with -rd)
view.max_hier()
times = []
for _ in range(5):
    start = time.process_time()
    view.zoom_fit()
    view.get_image(1600, 1000)
    times.append(time.process_time() - start)
times.sort()
with open(output, "w") as out:  # noqa: F821
    out.write("%.4f\n" % times[2])
