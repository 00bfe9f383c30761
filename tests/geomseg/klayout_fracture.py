# Times KLayout on the work the segmentation converter does: read a GDSII file, merge layer 1/0,
# cut the merged region into the sub fields and decompose every part into horizontal
# trapezoids. Run as
#   klayout -b -r klayout_fracture.py -rd gds=FILE -rd field=SIZE -rd sub=SIZE
# for one main field at the origin, or with -rd grid=N (and optionally -rd x0=X -rd y0=Y, the
# grid's lower left corner) for N x N main fields, each first cut out of the merged region
# (AND with the main field) and then cut into its sub fields (AND with each sub field), as a
# chip is converted. Sizes in database units. Prints one line:
#   klayout seconds=S pieces=N
# and, with a grid, the times of the read, the merge and the cuts:
#   klayout_phases read=S merge=S cut=S
import time

import pya

start = time.time()
layout = pya.Layout()
layout.read(gds)
top = layout.top_cell()
region = pya.Region(top.begin_shapes_rec(layout.layer(1, 0)))
read_done = time.time()
region.merge()
merge_done = time.time()
field_size = int(field)
sub_size = int(sub)
pieces = 0
cells = (field_size + sub_size - 1) // sub_size


def cut_field(part_of_field, fx, fy):
    count = 0
    for i in range(cells):
        for j in range(cells):
            x = fx + i * sub_size
            y = fy + j * sub_size
            box = pya.Box(x, y, min(x + sub_size, fx + field_size), min(y + sub_size, fy + field_size))
            part = part_of_field & pya.Region(box)
            count += part.decompose_trapezoids_to_region().count()
    return count


try:
    fields = int(grid)
except NameError:
    fields = 0

if fields <= 0:
    pieces = cut_field(region, 0, 0)
else:
    try:
        ox = int(x0)
    except NameError:
        ox = 0
    try:
        oy = int(y0)
    except NameError:
        oy = 0
    for r in range(fields):
        for c in range(fields):
            fx = ox + c * field_size
            fy = oy + r * field_size
            main = region & pya.Region(pya.Box(fx, fy, fx + field_size, fy + field_size))
            pieces += cut_field(main, fx, fy)
end = time.time()
print("klayout seconds=%.3f pieces=%d" % (end - start, pieces))
if fields > 0:
    print("klayout_phases read=%.3f merge=%.3f cut=%.3f" % (read_done - start, merge_done - read_done, end - merge_done))
