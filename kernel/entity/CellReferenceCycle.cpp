/*
 * Finds cycles and measures the longest chain among the references between cells. A cell list is
 * first reduced to pairs of holder and target, and both the cycle search and the chain measure
 * turn such pairs into a compact graph whose nodes are numbered as they are first met. The cycle
 * search groups the nodes into strongly connected components and picks the smallest pair that lies
 * within one; the chain measure sorts the nodes topologically and relies on the caller having
 * ruled out cycles. Nothing is kept between calls, and a result points at the caller's cells,
 * which must outlive it.
 */
#include "entity/CellReferenceCycle.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace Travine {

namespace {

// Stands for a node that has no visit number or no component yet, so real numbers have to stay
// below it.
constexpr uint32_t kUnvisited = UINT32_MAX;

}  // namespace

std::optional<CellReference> FindReferenceCycle(const std::vector<std::unique_ptr<STRUCT_CELL>>& cells)
{
    std::unordered_map<uint32_t, const STRUCT_CELL*> byHandle;
    byHandle.reserve(cells.size());
    for (const auto& cell : cells) {
        // try_emplace keeps the first cell of a repeated handle, which the walk below relies on to
        // recognise later duplicates.
        if (cell && cell->EntityType == ENTITY_CELL)
            byHandle.try_emplace(cell->Handle, cell.get());
    }
    std::vector<CellReference> references;
    for (const auto& cell : cells) {
        // operator[] inserts nothing here, because a cell that passes the first two tests had its
        // handle entered above.
        if (!cell || cell->EntityType != ENTITY_CELL || byHandle[cell->Handle] != cell.get())
            continue;
        for (const auto& entity : cell->EntityList) {
            if (entity->EntityType != ENTITY_INSTANCE)
                continue;
            const uint32_t handle = static_cast<const STRUCT_INSTANCE&>(*entity).CellHandle;
            // Handle 0 means no reference, even if a cell of the list has handle 0.
            const auto it = handle == 0 ? byHandle.end() : byHandle.find(handle);
            if (it != byHandle.end())
                references.push_back({cell.get(), it->second});
        }
    }
    return FindReferenceCycle(references);
}

namespace {

// Cells as nodes 0..n-1 and references as edges between them, kept as one array of targets with
// each node's range in it.
struct ReferenceGraph {
    std::vector<const STRUCT_CELL*> nodes;
    std::vector<uint32_t> firstEdge;  // node n's targets: targets[firstEdge[n] .. firstEdge[n + 1])
    std::vector<uint32_t> targets;

    explicit ReferenceGraph(const std::vector<CellReference>& references)
    {
        std::unordered_map<const STRUCT_CELL*, uint32_t> nodeOf;
        auto nodeIndex = [&](const STRUCT_CELL* cell) {
            // The size is taken before the insertion, so a new cell gets the index it is about to
            // occupy in nodes.
            const auto [it, added] = nodeOf.try_emplace(cell, static_cast<uint32_t>(nodes.size()));
            if (added)
                nodes.push_back(cell);
            return it->second;
        };
        std::vector<std::pair<uint32_t, uint32_t>> edges;
        edges.reserve(references.size());
        for (const CellReference& reference : references) {
            if (reference.Holder && reference.Target)
                edges.emplace_back(nodeIndex(reference.Holder), nodeIndex(reference.Target));
        }
        const uint32_t count = static_cast<uint32_t>(nodes.size());
        // Counting sort by holder. Counts go one slot to the right so that the running sum turns
        // them into start offsets: edges 0-1, 0-2 and 1-2 give 0,2,1,0 and then 0,2,3,3.
        firstEdge.assign(count + 1, 0);
        for (const auto& [from, to] : edges)
            ++firstEdge[from + 1];
        for (uint32_t n = 0; n < count; ++n)
            firstEdge[n + 1] += firstEdge[n];
        targets.resize(edges.size());
        // A moving copy of the offsets, so that firstEdge stays intact while the targets are
        // placed.
        std::vector<uint32_t> fill(firstEdge.begin(), firstEdge.end() - 1);
        for (const auto& [from, to] : edges)
            targets[fill[from]++] = to;
    }
    uint32_t Count() const { return static_cast<uint32_t>(nodes.size()); }
};

}  // namespace

std::optional<CellReference> FindReferenceCycle(const std::vector<CellReference>& references)
{
    const ReferenceGraph graph(references);
    if (graph.targets.empty())
        return std::nullopt;
    const uint32_t count = graph.Count();
    const auto& nodes = graph.nodes;
    const auto& firstEdge = graph.firstEdge;
    const auto& targets = graph.targets;

    // Strongly connected components (Tarjan), without recursion: a reference lies on a cycle
    // exactly when both its ends are in one component.
    std::vector<uint32_t> order(count, kUnvisited);
    std::vector<uint32_t> low(count, 0);
    std::vector<uint32_t> component(count, kUnvisited);
    std::vector<uint32_t> stack;
    std::vector<std::pair<uint32_t, uint32_t>> path;  // node and its next edge
    uint32_t next = 0;
    uint32_t components = 0;
    for (uint32_t root = 0; root < count; ++root) {
        if (order[root] != kUnvisited)
            continue;
        order[root] = low[root] = next++;
        stack.push_back(root);
        path.emplace_back(root, firstEdge[root]);
        while (!path.empty()) {
            // Both names refer into path and dangle once the emplace_back below makes it grow;
            // edge is therefore advanced before that push, and neither is used after it.
            auto& [node, edge] = path.back();
            if (edge < firstEdge[node + 1]) {
                const uint32_t target = targets[edge++];
                if (order[target] == kUnvisited) {
                    order[target] = low[target] = next++;
                    stack.push_back(target);
                    path.emplace_back(target, firstEdge[target]);
                } else if (component[target] == kUnvisited && order[target] < low[node]) {
                    // Only a target still on the stack may lower low; a target whose component is
                    // finished cannot lead back to this node.
                    low[node] = order[target];
                }
                continue;
            }
            // Copied, because pop_back ends the life of what node refers to.
            const uint32_t done = node;
            path.pop_back();
            if (!path.empty() && low[done] < low[path.back().first])
                low[path.back().first] = low[done];
            // A node that reaches nothing older than itself is the root of its component; the
            // members are the stack entries down to and including it.
            if (low[done] == order[done]) {
                uint32_t member = kUnvisited;
                do {
                    member = stack.back();
                    stack.pop_back();
                    component[member] = components;
                } while (member != done);
                ++components;
            }
        }
    }

    std::optional<CellReference> first;
    for (uint32_t node = 0; node < count; ++node) {
        for (uint32_t edge = firstEdge[node]; edge < firstEdge[node + 1]; ++edge) {
            const uint32_t target = targets[edge];
            if (component[target] != component[node])
                continue;
            const CellReference found{nodes[node], nodes[target]};
            // Node numbers depend on the order of the references given, so the choice goes by
            // handles.
            if (!first || std::pair(found.Holder->Handle, found.Target->Handle) <
                              std::pair(first->Holder->Handle, first->Target->Handle))
                first = found;
        }
    }
    return first;
}

size_t LongestReferenceChain(const std::vector<CellReference>& references)
{
    const ReferenceGraph graph(references);
    const uint32_t count = graph.Count();
    // Cells in an order where each comes before those it places (Kahn), then the chains measured
    // from the last: a cell's chain is one more than the longest of the cells it places.
    std::vector<uint32_t> placedBy(count, 0);
    for (uint32_t target : graph.targets)
        ++placedBy[target];
    std::vector<uint32_t> order;
    order.reserve(count);
    for (uint32_t node = 0; node < count; ++node) {
        if (placedBy[node] == 0)
            order.push_back(node);
    }
    // order serves as the queue too and grows during the walk, hence the index. Two references to
    // one target were counted twice and are taken off twice, so a cell enters once.
    for (size_t i = 0; i < order.size(); ++i) {
        for (uint32_t edge = graph.firstEdge[order[i]]; edge < graph.firstEdge[order[i] + 1]; ++edge) {
            if (--placedBy[graph.targets[edge]] == 0)
                order.push_back(graph.targets[edge]);
        }
    }
    std::vector<size_t> chain(count, 1);
    size_t longest = 0;
    // Walked backwards so that a target's chain is final before its holder reads it: for 0-1 and
    // 1-2, node 2 has 1, node 1 has 2 and node 0 has 3.
    for (size_t i = order.size(); i-- > 0;) {
        const uint32_t node = order[i];
        for (uint32_t edge = graph.firstEdge[node]; edge < graph.firstEdge[node + 1]; ++edge)
            chain[node] = std::max(chain[node], chain[graph.targets[edge]] + 1);
        longest = std::max(longest, chain[node]);
    }
    return longest;
}

}  // namespace Travine
