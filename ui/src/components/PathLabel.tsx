// A long path as its last component, with a dimmed hint of the folder above it.
export function pathPieces(path: string): { lead: string; name: string } {
  const pieces = path.replace(/\/+$/, "").split("/");
  const name = pieces[pieces.length - 1] ?? "";
  if (pieces.length < 2) return { lead: "", name };
  // A name right under the root has an empty folder piece: show "/" as its lead-in.
  const parent = pieces[pieces.length - 2] ?? "";
  return { lead: parent === "" ? "/" : `…/${parent}/`, name };
}

export function PathLabel({ path }: { path: string }) {
  const { lead, name } = pathPieces(path);
  return (
    <span className="path-label" title={path}>
      {lead ? <span className="muted">{lead}</span> : null}
      <b>{name}</b>
    </span>
  );
}
