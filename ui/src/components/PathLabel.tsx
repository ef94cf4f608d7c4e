// A long path as its last component, with a dimmed hint of the folder above it. When space runs
// short the lead-in is cut, never the name: folders under one parent stay told apart.
export function pathPieces(path: string, whole = false): { lead: string; name: string } {
  const pieces = path.replace(/\/+$/, "").split("/");
  const name = pieces[pieces.length - 1] ?? "";
  if (pieces.length < 2) return { lead: "", name };
  if (whole) return { lead: `${pieces.slice(0, -1).join("/")}/`, name };
  // A name right under the root has an empty folder piece: show "/" as its lead-in.
  const parent = pieces[pieces.length - 2] ?? "";
  return { lead: parent === "" ? "/" : `…/${parent}/`, name };
}

export interface PathLabelProps {
  path: string;
  /** The whole folder above the name as lead-in, where the full path is what is shown. */
  whole?: boolean;
}

export function PathLabel({ path, whole = false }: PathLabelProps) {
  const { lead, name } = pathPieces(path, whole);
  // The lead-in's last "/" stays beside the name when the rest of the lead-in is cut.
  const cut = lead.slice(0, -1);
  return (
    <span className="path-label" title={path}>
      {lead ? (
        <span className="path-lead muted">
          {cut ? <span className="path-cut">{cut}</span> : null}/
        </span>
      ) : null}
      <b className="path-name">{name}</b>
    </span>
  );
}
