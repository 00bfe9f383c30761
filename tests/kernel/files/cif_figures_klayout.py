# Prints KLayout's figures of a CIF file, flattened from its top cell, one line per layer:
# "<layer> <shapes> <merged area nm^2> <left> <bottom> <right> <top>" (extent in nm), with
# wires read round-ended (cif_wire_mode 2) and 1 nm per database unit. KLayout 0.28 cannot read
# magic's labels (user extension 94): those lines are dropped before the read. The constants of
# CifImport.MagicsCifOpensAsDrawn and CifImport.WiresCoverKLayoutsRoundWireArea come from it.
# KLayout is a test-only tool, not installed by the setup script. Run by hand, in this folder:
#   QT_QPA_PLATFORM=offscreen klayout -b -r cif_figures_klayout.py -rd cif=fixtures/magic/tut11a.cif
import os
import re
import tempfile

import pya

with open(cif) as source:  # noqa: F821 (given on the command line with -rd)
    lines = [line for line in source if not re.match(r"\s*94\s", line)]
handle, readable = tempfile.mkstemp(suffix=".cif")
with os.fdopen(handle, "w") as copy:
    copy.writelines(lines)
options = pya.LoadLayoutOptions()
options.cif_wire_mode = 2
options.cif_dbu = 0.001
layout = pya.Layout()
layout.read(readable, options)
os.unlink(readable)
top = layout.top_cell()
for index in layout.layer_indexes():
    shapes = 0
    it = top.begin_shapes_rec(index)
    while not it.at_end():
        shapes += 1
        it.next()
    region = pya.Region(top.begin_shapes_rec(index))
    region.merge()
    box = region.bbox()
    print(layout.get_info(index).name, shapes, region.area(), box.left, box.bottom, box.right, box.top)
