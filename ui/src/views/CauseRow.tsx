// A row that failed: its name on the first line, the failure below it across the whole row, so
// that the cause is read and not cut off. Long paths in it are shortened in their middle; the
// core's whole text is the tooltip.
import { shortPathsIn } from "../api/format";

export function CauseRow({
  name,
  text,
  className = "",
}: {
  name: string;
  text: string;
  className?: string;
}) {
  return (
    <li className={`row cause ${className}`.trim()}>
      <span className="row-name" title={name}>
        {name}
      </span>
      <span className="row-detail err" title={text}>
        {shortPathsIn(text)}
      </span>
    </li>
  );
}
