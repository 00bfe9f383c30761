# Times KLayout on the work the segmentation converter does for one main field: read a GDSII
# file, merge layer 1/0, cut the merged region into the sub fields and decompose every part
# into trapezoids. Run as
#   klayout -b -r klayout_fracture.py -rd gds=FILE -rd field=SIZE -rd sub=SIZE
# (sizes in database units, the field's origin at 0, 0). Prints one line:
#   klayout seconds=S pieces=N
import time

import pya

start = time.time()
layout = pya.Layout()
layout.read(gds)
top = layout.top_cell()
region = pya.Region(top.begin_shapes_rec(layout.layer(1, 0)))
region.merge()
field_size = int(field)
sub_size = int(sub)
pieces = 0
cells = (field_size + sub_size - 1) // sub_size
for i in range(cells):
    for j in range(cells):
        box = pya.Box(i * sub_size, j * sub_size, (i + 1) * sub_size, (j + 1) * sub_size)
        part = region & pya.Region(box)
        pieces += part.decompose_trapezoids_to_region().count()
print("klayout seconds=%.3f pieces=%d" % (time.time() - start, pieces))
