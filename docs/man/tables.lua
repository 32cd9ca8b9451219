-- For the manual pages made from Markdown: leaves the width of every table column to tbl. The
-- widths Markdown's dashes imply add up to the whole line, which the page's indent then pushes
-- past its right margin ("table wider than line width").
function Table(table)
  for _, column in ipairs(table.colspecs) do
    column[2] = pandoc.ColWidthDefault
  end
  return table
end
