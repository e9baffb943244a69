// Font files imported as the address the build gives them under /assets/.
declare module "*.woff2?url" {
  const url: string;
  export default url;
}
