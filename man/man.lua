-- Makes a program's man page from README.md: keeps the level-2 sections named
-- in the metadata `sections` (the first is the DESCRIPTION), puts NAME and
-- SYNOPSIS before them, and turns the README's bold paragraph leads
-- ("**Input.** ...") into subsections, so the page is the README's own text.
local stringify = pandoc.utils.stringify

-- `sections` is one text, the titles separated by "|".
local function titles_of(value)
  local out = {}
  for title in stringify(value):gmatch("[^|]+") do out[#out + 1] = title end
  return out
end

-- A long code span (a CSV header, a URL with its query) may break after , & ? or /
-- at the end of a man line, where a terminal of 80 columns needs it; the text is unchanged.
local function breakable(code)
  if #code.text <= 30 then return nil end
  local out = {}
  for piece in code.text:gmatch("[^,&?/]*[,&?/]?") do
    if piece ~= "" then
      if #out > 0 then out[#out + 1] = pandoc.RawInline("man", "\\:") end
      out[#out + 1] = pandoc.Code(piece)
    end
  end
  return out
end

-- The README's own links between its sections lead nowhere in a man page (their
-- text is kept); long code spans get their break points.
local function for_man(blocks)
  return pandoc.walk_block(pandoc.Div(blocks), {
    Link = function(link)
      if link.target:sub(1, 1) == "#" then return link.content end
    end,
    Code = breakable,
  }).content
end

-- "**Messages and exit status.** 0: ..." becomes a subsection and its paragraph.
local function lead_to_subsection(block)
  if block.t ~= "Para" or #block.content == 0 or block.content[1].t ~= "Strong" then return { block } end
  local title = stringify(block.content[1])
  if title:sub(-1) ~= "." then return { block } end
  local rest, start = {}, 2
  while block.content[start] and (block.content[start].t == "Space" or block.content[start].t == "SoftBreak") do
    start = start + 1
  end
  for i = start, #block.content do rest[#rest + 1] = block.content[i] end
  local out = { pandoc.Header(2, title:sub(1, -2)) }
  if #rest > 0 then out[2] = pandoc.Para(rest) end
  return out
end

-- The blocks of the level-2 section titled `title`, heading excluded.
local function section(blocks, title)
  local out, inside = {}, false
  for _, block in ipairs(blocks) do
    if block.t == "Header" and block.level <= 2 then
      if inside then break end
      inside = block.level == 2 and stringify(block) == title
    elseif inside then
      if block.t == "Header" then block.level = block.level - 1 end
      for _, b in ipairs(lead_to_subsection(block)) do out[#out + 1] = b end
    end
  end
  if not inside and #out == 0 then error("README.md has no section '" .. title .. "'") end
  return out
end

function Pandoc(doc)
  local meta = doc.meta
  local program = stringify(meta.program)
  local titles = titles_of(meta.sections)
  local body = { pandoc.Header(1, "NAME"), pandoc.Para(program .. " - " .. stringify(meta.summary)) }
  local description = section(doc.blocks, titles[1])
  -- The synopsis is the code block that opens the program's section, unless given.
  local synopsis = meta.synopsis and stringify(meta.synopsis)
  if not synopsis and description[1] and description[1].t == "CodeBlock" then
    synopsis = table.remove(description, 1).text
  end
  body[#body + 1] = pandoc.Header(1, "SYNOPSIS")
  body[#body + 1] = pandoc.CodeBlock(synopsis or program)
  body[#body + 1] = pandoc.Header(1, "DESCRIPTION")
  for _, b in ipairs(description) do body[#body + 1] = b end
  for i = 2, #titles do
    body[#body + 1] = pandoc.Header(1, titles[i]:upper())
    for _, b in ipairs(section(doc.blocks, titles[i])) do body[#body + 1] = b end
  end
  meta.title = program:upper()
  meta.section = "1"
  return pandoc.Pandoc(for_man(body), meta)
end
